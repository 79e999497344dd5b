#include "VaultKit/VaultStateMachine.hpp"

#include <algorithm>

namespace kavri::VaultStateMachine {

namespace {

using S = VaultState;
using E = VaultEvent;
using F = VaultEffect;
using N = VaultNotice;
using Result = std::pair<VaultState, std::vector<VaultEffect>>;

// The two roads that end every lock: the detach itself, and the return to
// locked with everything forgotten.
std::vector<VaultEffect> detachNow() { return {F::ZeroizeKey{}, F::ForceDetach{}}; }

// The end of every lock that took the image down: "Force-locked" only when
// the detach ended some program, and the loss of the last changes told.
std::vector<VaultEffect> lockedAfter(const E::Detached& detached, std::vector<VaultEffect> effects) {
  effects.emplace_back(F::ZeroizeSecrets{});
  if (detached.ended.empty()) {
    effects.emplace_back(F::Notify{N::Relocked{}});
  } else {
    std::vector<std::string> programs;
    for (const auto& holder : detached.ended) {
      if (std::find(programs.begin(), programs.end(), holder.command) == programs.end())
        programs.push_back(holder.command);
    }
    effects.emplace_back(F::Notify{N::ForcedLock{std::move(programs)}});
  }
  if (detached.changesLost) effects.emplace_back(F::Notify{N::ChangesLost{}});
  return effects;
}

Result fromUnlocked(const MountPoint& mp, const VaultEvent& event, const Policy& policy, const VaultState& same) {
  if (event.is<E::KeyRemoved>()) {
    if (policy.gracePeriodSec > 0) return {S::GracePeriod{mp}, {F::StartGraceTimer{policy.gracePeriodSec}}};
    return {S::ForceDetaching{}, detachNow()};
  }
  if (event.is<E::WillSleep>() && policy.lockOnSleep) return {S::ForceDetaching{}, detachNow()};
  if (event.is<E::LockNow>()) return {S::ForceDetaching{}, detachNow()};
  if (event.is<E::LockRequested>()) return {S::Detaching{mp}, {F::DetachNormally{}}};
  // The volume went, but its image is still attached and readable: it is
  // detached too before the drive counts as locked.
  if (event.is<E::ExternallyUnmounted>()) return {S::ForceDetaching{}, detachNow()};
  return {same, {}};
}

Result fromGracePeriod(const MountPoint& mp, const VaultEvent& event, const VaultState& same) {
  if (event.is<E::KeyInserted>()) return {S::Unlocked{mp}, {F::CancelGraceTimer{}}};
  if (event.is<E::GraceExpired>()) return {S::ForceDetaching{}, detachNow()};
  // Sleep ends a grace period whatever the policy: the key is already gone.
  // So does the user's own Lock.
  if (event.is<E::WillSleep>() || event.is<E::LockNow>())
    return {S::ForceDetaching{}, {F::CancelGraceTimer{}, F::ZeroizeKey{}, F::ForceDetach{}}};
  if (event.is<E::ExternallyUnmounted>()) {
    return {S::ForceDetaching{}, {F::CancelGraceTimer{}, F::ZeroizeKey{}, F::ForceDetach{}}};
  }
  return {same, {}};
}

Result fromLockPending(const MountPoint& mp, const VaultEvent& event, const VaultState& same) {
  if (const auto* stalled = event.as<E::LockStalled>()) return {same, {F::Notify{N::LockStuck{mp, stalled->holders}}}};
  if (event.is<E::KeyRemoved>() || event.is<E::LockRetryRequested>() || event.is<E::LockNow>()) {
    return {same, {F::RetryDetachNow{}}};
  }
  // A retry that ended the holders locked by force; a volume that vanished,
  // or a detach that found nothing left to end, did not.
  if (const auto* detached = event.as<E::Detached>()) return {S::Locked{}, lockedAfter(*detached, {F::CancelLockRetry{}})};
  if (event.is<E::ExternallyUnmounted>()) return {S::Locked{}, lockedAfter(E::Detached{}, {F::CancelLockRetry{}})};
  return {same, {}};
}

Result fromLocked(const VaultEvent& event, const VaultState& same) {
  if (event.is<E::UnlockRequested>() || event.is<E::KeyInserted>()) {
    return {S::AwaitingTouch{}, {F::Notify{N::AwaitingTouch{}}, F::DeriveAndUnwrap{}}};
  }
  return {same, {}};
}

Result fromAwaitingTouch(const VaultEvent& event, const VaultState& same) {
  if (const auto* failed = event.as<E::AssertionFailed>()) {
    if (failed->error.is(FenwardenError::Code::cancelled)) return {S::Locked{}, {F::ZeroizeSecrets{}}};
    return {S::Locked{}, {F::ZeroizeSecrets{}, F::Notify{N::UnlockFailed{failed->error}}}};
  }
  if (event.is<E::KeyRemoved>() || event.is<E::LockNow>()) return {S::Locked{}, {F::ZeroizeSecrets{}}};
  if (event.is<E::AssertionSucceeded>()) return {S::Mounting{}, {F::Mount{}}};
  return {same, {}};
}

Result fromMounting(const VaultEvent& event, const Policy& policy, const VaultState& same) {
  if (const auto* mounted = event.as<E::Mounted>())
    return {S::Unlocked{mounted->mountPoint}, {F::Notify{N::Unlocked{}}}};
  if (const auto* failed = event.as<E::MountFailed>()) {
    return {S::Locked{}, {F::ZeroizeSecrets{}, F::Notify{N::UnlockFailed{failed->error}}}};
  }
  if (event.is<E::KeyRemoved>() || event.is<E::LockNow>()) return {S::MountingThenLock{}, {}};
  if (event.is<E::WillSleep>() && policy.lockOnSleep) return {S::MountingThenLock{}, {}};
  return {same, {}};
}

Result fromMountingThenLock(const VaultEvent& event, const VaultState& same) {
  if (event.is<E::KeyInserted>()) return {S::Mounting{}, {}};
  // The coordinator recorded the mount point before it sent the event; the
  // detach uses that record.
  if (event.is<E::Mounted>()) return {S::ForceDetaching{}, detachNow()};
  if (const auto* failed = event.as<E::MountFailed>()) {
    return {S::Locked{}, {F::ZeroizeSecrets{}, F::Notify{N::UnlockFailed{failed->error}}}};
  }
  return {same, {}};
}

Result fromForceDetaching(const VaultEvent& event, const VaultState& same) {
  if (const auto* failed = event.as<E::DetachFailed>()) {
    return {S::LockPending{failed->mountPoint},
            {F::ZeroizeKey{}, F::Notify{N::LockFailed{failed->holders, failed->sealed}}, F::StartLockRetry{}}};
  }
  if (const auto* detached = event.as<E::Detached>()) return {S::Locked{}, lockedAfter(*detached, {})};
  return {same, {}};
}

// A lock the user chose. Nothing is ended without the user's yes; every lock
// the system orders (key pulled, sleep, the volume going) proceeds by force
// as it would from unlocked.
Result fromDetaching(const MountPoint& mp, const VaultEvent& event, const Policy& policy, const VaultState& same) {
  if (const auto* detached = event.as<E::Detached>()) return {S::Locked{}, lockedAfter(*detached, {})};
  if (const auto* found = event.as<E::HoldersFound>())
    return {same, {F::Notify{N::LockQuestion{mp, found->holders}}}};
  if (const auto* refused = event.as<E::DetachRefused>())
    return {S::Unlocked{mp}, {F::Notify{N::StaysUnlocked{refused->error}}}};
  if (event.is<E::LockDeclined>()) return {S::Unlocked{mp}, {F::Notify{N::StaysUnlocked{}}}};
  if (event.is<E::LockNow>() || event.is<E::KeyRemoved>() || (event.is<E::WillSleep>() && policy.lockOnSleep) ||
      event.is<E::ExternallyUnmounted>())
    return {S::ForceDetaching{}, detachNow()};
  return {same, {}};
}

}  // namespace

std::pair<VaultState, std::vector<VaultEffect>> reduce(const VaultState& state, const VaultEvent& event,
                                                       const Policy& policy) {
  // Only an unlocked drive has a normal detach to try first; anywhere else
  // but a lock the user chose already, the menu's Lock does what it always
  // did.
  if (event.is<E::LockRequested>() && !state.is<S::Unlocked>() && !state.is<S::Detaching>())
    return reduce(state, E::LockNow{}, policy);
  if (const auto* s = state.as<S::Unlocked>()) return fromUnlocked(s->mountPoint, event, policy, state);
  if (const auto* s = state.as<S::GracePeriod>()) return fromGracePeriod(s->mountPoint, event, state);
  if (const auto* s = state.as<S::LockPending>()) return fromLockPending(s->mountPoint, event, state);
  if (state.is<S::Locked>()) return fromLocked(event, state);
  if (state.is<S::AwaitingTouch>()) return fromAwaitingTouch(event, state);
  if (state.is<S::Mounting>()) return fromMounting(event, policy, state);
  if (state.is<S::MountingThenLock>()) return fromMountingThenLock(event, state);
  if (const auto* s = state.as<S::Detaching>()) return fromDetaching(s->mountPoint, event, policy, state);
  return fromForceDetaching(event, state);
}

}  // namespace kavri::VaultStateMachine
