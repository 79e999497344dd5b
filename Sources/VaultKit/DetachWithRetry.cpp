#include "VaultKit/DetachWithRetry.hpp"

#include <chrono>
#include <memory>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"

namespace kavri {

namespace {

constexpr int forcedAttempts = 3;
constexpr auto pauseAfterForced = std::chrono::milliseconds(500);

struct DetachLadder : std::enable_shared_from_this<DetachLadder> {
  VolumeManagerPtr volume;
  MountPoint mountPoint;
  std::weak_ptr<Clock> clock;  // its timers hold the ladder
  WeakExecutor on;
  std::function<void(bool, DetachReport)> done;
  DetachReport failure;  // what the forced attempts said of the drive's holders

  // Attempt 0 is the normal detach, 1 to 3 the forced ones.
  void attempt(int n) {
    auto self = shared_from_this();
    runBlocking(
        on,
        [volume = volume, mp = mountPoint, force = n > 0] {
          if (force) return volume->forceDetach(mp);
          volume->detach(mp, false);
          return DetachReport{};
        },
        [self, n](Outcome<DetachReport> outcome) {
          if (outcome) return self->done(true, std::move(outcome).value());
          if (n == 0) return self->attempt(1);
          // The helper stays sealed once a forced attempt sealed it; who
          // holds the drive is as the latest attempt found.
          if (const auto error = outcome.errorAs<FenwardenError>()) {
            self->failure.stillHeld = error->holders();
            self->failure.sealed = self->failure.sealed || error->sealed();
          }
          auto timers = self->clock.lock();
          if (!timers) return;
          timers->schedule(pauseAfterForced, self->on, [self, n] {
            if (n < forcedAttempts) {
              self->attempt(n + 1);
            } else {
              self->done(false, self->failure);
            }
          });
        });
  }
};

}  // namespace

void detachWithRetry(VolumeManagerPtr volume, MountPoint mountPoint, ClockPtr clock, WeakExecutor on,
                     std::function<void(bool detached, DetachReport report)> done) {
  auto ladder = std::make_shared<DetachLadder>();
  ladder->volume = std::move(volume);
  ladder->mountPoint = std::move(mountPoint);
  ladder->clock = clock;
  ladder->on = std::move(on);
  ladder->done = std::move(done);
  ladder->attempt(0);
}

}  // namespace kavri
