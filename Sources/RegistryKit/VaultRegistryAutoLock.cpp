// The registry's reactions to the world outside the menu: a key plugged in
// or pulled, sleep, the screen lock, idleness, a volume vanishing and the
// panic shortcut. Each decides from the registry's state and hands events to
// the drives' coordinators without waiting for them; the coordinators' state
// machines decide what each event does to a drive.
#include <limits>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/KeysFlow.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

// A lock that is still under way: the sleep waits for it to end (locked, or
// lockPending when the volume stays busy).
bool lockUnderWay(const VaultState& s) {
  return s.is<VaultState::ForceDetaching>() || s.is<VaultState::MountingThenLock>();
}

// A drive waiting on the user's answer to close what holds it is mounted
// still: every lock trigger locks it without waiting for the answer.
bool mounted(const VaultState& s) {
  return s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>() || s.is<VaultState::Detaching>();
}

// Not mounted yet, as far as the main executor knows: a status read now
// says nothing of a mount that lands before the answer does.
bool notYetMounted(const VaultState& s) {
  return s.is<VaultState::Locked>() || s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() ||
         s.is<VaultState::MountingThenLock>();
}

}  // namespace

// A sleep's wait for the locks it ordered.
struct VaultRegistry::SleepWait {
  std::function<void()> settled;
  std::size_t outstanding = 0;  // handovers not yet done: the decoy and each drive's willSleep
  std::vector<Subscription> watching;
};

void VaultRegistry::handleInsert() {
  if (addKeyInProgress() || quitting()) return;
  for (const auto& item : vaults.get()) {
    if (item->state.get().is<VaultState::GracePeriod>()) item->coordinator()->send(VaultEvent::KeyInserted{});
  }
  const auto& list = vaults.get();
  if (std::any_of(list.begin(), list.end(), [](const VaultItemPtr& i) { return i->waitingForKey; })) {
    // The drive's own unlock may begin it meanwhile; whichever clears the
    // flag first begins the unlock.
    parts_.executor->post([weak = weak_from_this()] {
      if (auto r = weak.lock()) r->resumeFirstWaitingDrive();
    });
    return;
  }
  if (!unlockOnInsert() || list.size() != 1) return;
  const VaultItemPtr& item = list.front();
  if (!item->state.get().is<VaultState::Locked>() || parts_.ui.pin->isPresenting()) return;
  item->openInFinderOnUnlock = true;
  if (!item->header.policy.requirePIN) parts_.ui.pin->showWaitingForTouch(item->label(), PINPurpose::unlock);
  startAutoUnlock(item);
}

void VaultRegistry::resumeFirstWaitingDrive() {
  for (const auto& item : vaults.get()) {
    if (!item->waitingForKey) continue;
    item->waitingForKey = false;
    item->beginUnlock(item->pendingReadOnly, item->pendingRepair);
    return;
  }
}

// The PIN of a drive that requires one is asked for when the key derivation
// needs it, through the item's PIN source and its decoy check.
void VaultRegistry::startAutoUnlock(const VaultItemPtr& item) {
  if (quitting()) return;
  item->coordinator()->send(VaultEvent::KeyInserted{});
}

void VaultRegistry::handleRemove() {
  // Between the proof and the new key's touch a removal is the swap of the
  // keys; once the new key's header is being written it is a lock trigger
  // like any other, and the flow must not mount the drive when it ends.
  if (keys_->writingNewKey()) addKeyCancel();
  parts_.ui.pin->dismiss();
  parts_.cancelKeyOperations();
  for (const auto& item : vaults.get()) item->waitingForKey = false;
  lockDecoy({});
  for (const auto& item : vaults.get()) item->coordinator()->send(VaultEvent::KeyRemoved{});
}

void VaultRegistry::handleSleep(std::function<void()> settled) {
  // Every lock trigger ends a key addition: it must not keep the drive's
  // master key past the lock.
  addKeyCancel();
  auto wait = std::make_shared<SleepWait>();
  // A sleep announced while an earlier one still waits answers both.
  if (sleepWait_ && sleepWait_->settled) {
    wait->settled = [earlier = sleepWait_->settled, settled = std::move(settled)] {
      earlier();
      if (settled) settled();
    };
  } else {
    wait->settled = std::move(settled);
  }
  sleepWait_ = wait;
  const auto items = vaults.get();
  wait->outstanding = items.size() + 1;
  const std::weak_ptr<VaultRegistry> weak = weak_from_this();
  auto arrived = [weak, wait] {
    auto r = weak.lock();
    if (r && --wait->outstanding == 0) r->checkSleepSettled(wait);
  };
  lockDecoy(arrived);
  const WeakExecutor main = parts_.executor;
  for (const auto& item : items) {
    item->coordinator()->send(VaultEvent::WillSleep{}, [main, arrived] { postIfAlive(main, arrived); });
  }
}

// Armed once every willSleep was handled: a state change queued ahead of it
// (a mount finishing, say) is not the end of its lock.
void VaultRegistry::checkSleepSettled(const std::shared_ptr<SleepWait>& wait) {
  if (sleepWait_ != wait) return;
  const auto items = vaults.get();
  if (std::any_of(items.begin(), items.end(), [](const VaultItemPtr& i) { return lockUnderWay(i->state.get()); })) {
    if (wait->watching.empty()) {
      // The wait owns these subscriptions: they hold it only weakly, or
      // wait and subscriptions would keep each other alive for good.
      const std::weak_ptr<SleepWait> weakWait = wait;
      for (const auto& item : items) {
        wait->watching.push_back(item->state.subscribe([weak = weak_from_this(), weakWait](const VaultState&) {
          if (auto r = weak.lock()) r->parts_.executor->post([weak, weakWait] {
              auto again = weak.lock();
              auto still = weakWait.lock();
              if (again && still) again->checkSleepSettled(still);
            });
        }));
      }
    }
    return;
  }
  sleepWait_.reset();
  wait->watching.clear();
  if (wait->settled) wait->settled();
}

void VaultRegistry::lockAllMounted() { lockMountedWith(VaultEvent::WillSleep{}); }

// The panic shortcut locks every mounted drive now, grace period or not.
void VaultRegistry::panicLock() { lockMountedWith(VaultEvent::LockNow{}); }

void VaultRegistry::lockMountedWith(const VaultEvent& event) {
  addKeyCancel();
  lockDecoy({});
  for (const auto& item : vaults.get()) {
    if (mounted(item->state.get())) item->coordinator()->send(event);
  }
}

void VaultRegistry::runIdleTest() {
  const std::int64_t minutes = idleLockMinutes();
  if (minutes <= 0) return;
  // A value this large can only come from outside the application: it means
  // never.
  if (minutes > std::numeric_limits<std::int64_t>::max() / 60) return;
  const double threshold = static_cast<double>(minutes * 60);
  runBlocking(parts_.executor, parts_.idleSeconds, [weak = weak_from_this(), threshold](Outcome<double> idle) {
    auto r = weak.lock();
    if (r && idle && idle.value() >= threshold) r->lockAllMounted();
  });
}

// Every vanished volume re-checks every drive, whatever its path: the
// status queries run off the main executor, in order, and the events follow
// in the same order. A drive whose status cannot be read is left as it is;
// taking the error as "not attached" would wipe the key of a drive whose
// volume is still mounted. The next vanishing volume checks it again.
// A drive still on its way to its mount is not asked about: the
// placeholder's going, which makes way for it, would otherwise be answered,
// under load, only once the drive had mounted, and lock it at once.
void VaultRegistry::handleUnmount(const std::string& /*path*/) {
  std::vector<VaultItemPtr> checked;
  std::vector<std::filesystem::path> bundles;
  for (const auto& item : vaults.get()) {
    if (limit_->resizing(item->id) || notYetMounted(item->state.get())) continue;
    checked.push_back(item);
    bundles.push_back(item->layout.containerURL());
  }
  if (checked.empty()) return;
  using Status = std::optional<std::optional<MountPoint>>;  // none: the query failed
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, bundles] {
        std::vector<Status> statuses;
        for (const auto& bundle : bundles) {
          try {
            statuses.emplace_back(volume->isAttached(bundle));
          } catch (const std::exception& error) {
            Log::process("[KAVRI] image status unreadable, drive left as it is: " + bundle.string() + ": " +
                         error.what());
            statuses.emplace_back(std::nullopt);
          }
        }
        return statuses;
      },
      [weak = weak_from_this(), checked](Outcome<std::vector<Status>> statuses) {
        auto r = weak.lock();
        if (!r || !statuses) return;
        for (std::size_t i = 0; i < checked.size(); ++i) {
          const Status& status = statuses.value()[i];
          if (r->limit_->resizing(checked[i]->id) || !status || *status) continue;
          // A drive that was open is locked now: a key addition ends with it.
          if (mounted(checked[i]->state.get())) r->addKeyCancel();
          checked[i]->coordinator()->send(VaultEvent::ExternallyUnmounted{});
        }
      });
}

}  // namespace kavri
