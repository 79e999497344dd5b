// The lock road of the coordinator: the grace timer, the detach with its
// forced retries, and the background lock retries.
#include <chrono>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "VaultKit/DetachWithRetry.hpp"
#include "VaultKit/LockRetryLoop.hpp"
#include "VaultKit/VaultCoordinator.hpp"

namespace kavri {

namespace {

// Grace periods beyond a century are treated as a century: the timer must
// fit the clock's range, and no user waits that long.
constexpr std::int64_t longestGraceSeconds = 100LL * 365 * 24 * 3600;

// A detach that failed without saying how: worded as any tool failure is,
// never as a drive in use.
FenwardenError unexpectedDetachFailure(const std::string& what) {
  return FenwardenError::hdiutilFailure(ToolContract::status::failure, what);
}

}  // namespace

void VaultCoordinator::startGraceTimer(std::int64_t seconds) {
  if (graceTask_) graceTask_->cancel();
  const auto after = std::chrono::seconds(std::min(seconds, longestGraceSeconds));
  std::weak_ptr<VaultCoordinator> weak = weak_from_this();
  graceTask_ = clock_->schedule(after, executor_, [weak] {
    if (auto self = weak.lock()) self->handle(VaultEvent::GraceExpired{});
  });
}

void VaultCoordinator::recordMount(const MountPoint& mountPoint) {
  lastMountPoint_ = mountPoint;
  ++mountGeneration_;
}

void VaultCoordinator::performForceDetach() {
  if (!lastMountPoint_) {
    sendLater(VaultEvent::Detached{});
    return;
  }
  const MountPoint mp = *lastMountPoint_;
  detachWithRetry(volume_, mp, clock_, executor_,
                  [self = shared_from_this(), mp, generation = mountGeneration_](bool detached, DetachReport report) {
    if (self->mountGeneration_ != generation) return;  // the drive was mounted again meanwhile
    if (detached) {
      self->lastMountPoint_.reset();
      self->handle(VaultEvent::Detached{std::move(report.ended), report.changesLost});
    } else {
      self->handle(VaultEvent::DetachFailed{mp, std::move(report.stillHeld), report.sealed});
    }
  });
}

// One normal detach for a lock the user chose. Only a volume in use is
// answered with who holds it, for the user's question: closing programs is
// what mends that. Any other failure (the disk service not running, the
// volume's last changes not written, a tool that could not run) leaves the
// drive open and says why in its own words.
void VaultCoordinator::performDetachNormally() {
  if (!lastMountPoint_) {
    sendLater(VaultEvent::Detached{});
    return;
  }
  struct Result {
    std::optional<FenwardenError> refused;
    std::optional<std::vector<VolumeHolder>> holders;
  };
  runBlocking(
      executor_,
      [volume = volume_, mp = *lastMountPoint_]() -> Result {
        try {
          volume->detach(mp, false);
          return {};
        } catch (const FenwardenError& error) {
          if (!error.is(FenwardenError::Code::volumeBusy)) return {error, std::nullopt};
        } catch (const std::exception& error) {
          return {unexpectedDetachFailure(error.what()), std::nullopt};
        }
        return {std::nullopt, volume->holders(mp)};
      },
      [weak = weak_from_this(), generation = mountGeneration_](Outcome<Result> outcome) {
        auto self = weak.lock();
        if (!self || self->mountGeneration_ != generation) return;
        Result result = outcome ? std::move(outcome).value() : Result{unexpectedDetachFailure("no answer"), std::nullopt};
        if (result.refused) return self->handle(VaultEvent::DetachRefused{*result.refused});
        if (result.holders) return self->handle(VaultEvent::HoldersFound{std::move(*result.holders)});
        self->lastMountPoint_.reset();
        self->handle(VaultEvent::Detached{});
      });
}

void VaultCoordinator::startLockRetry(bool immediate) {
  cancelLockRetry();
  if (!lastMountPoint_) {
    sendLater(VaultEvent::Detached{});
    return;
  }
  std::weak_ptr<VaultCoordinator> weak = weak_from_this();
  LockRetryLoop::Parameters p;
  p.mountPoint = *lastMountPoint_;
  p.bundle = layout_.containerURL();
  p.policy = lockRetry_;
  p.immediate = immediate;
  p.volume = volume_;
  p.clock = clock_;
  p.executor = executor_;
  p.onStalled = [weak, generation = mountGeneration_](std::vector<VolumeHolder> holders) {
    auto self = weak.lock();
    if (self && self->mountGeneration_ == generation) self->handle(VaultEvent::LockStalled{std::move(holders)});
  };
  p.onDetached = [weak, generation = mountGeneration_](const LockRetryLoop& loop, DetachReport report) {
    auto self = weak.lock();
    if (!self) return;
    // A loop replaced meanwhile still reports its success; only the current
    // one's handle is cleared (the state machine cancels any other).
    if (self->lockRetryTask_.get() == &loop) self->lockRetryTask_.reset();
    // A loop cancelled long ago can finish its last detach after the drive
    // was unlocked again, maybe at the same place: that success says nothing
    // about the new mount, whose record must survive for its own lock.
    if (self->mountGeneration_ != generation) return;
    self->lastMountPoint_.reset();
    self->handle(VaultEvent::Detached{std::move(report.ended), report.changesLost});
  };
  lockRetryTask_ = LockRetryLoop::start(std::move(p));
}

}  // namespace kavri
