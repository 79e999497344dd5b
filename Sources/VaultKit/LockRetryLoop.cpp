/*
 * Detaches one mount by force until it is gone, as a chain of callbacks: pauseThen() leads to
 * attempt(), which ends in succeeded() or failed(), and failed() leads back to pauseThen().
 * Pending steps hold a shared_ptr to the loop, so it lives as long as the chain does.
 */
#include "VaultKit/LockRetryLoop.hpp"

#include <algorithm>
#include <chrono>

#include "FenwardenCore/Concurrency/Blocking.hpp"

namespace kavri {

std::shared_ptr<LockRetryLoop> LockRetryLoop::start(Parameters parameters) {
  std::shared_ptr<LockRetryLoop> loop(new LockRetryLoop(std::move(parameters)));
  loop->delay_ = loop->p_.immediate ? 0.0 : loop->p_.policy.initialDelay;
  // Started here and not in the constructor, because shared_from_this() needs an owning shared_ptr
  // first.
  loop->pauseThen(loop->delay_);
  return loop;
}

LockRetryLoop::LockRetryLoop(Parameters parameters) : p_(std::move(parameters)) {}

LockRetryLoop::~LockRetryLoop() = default;

void LockRetryLoop::cancel() {
  // Set first, so an attempt that the timer has already let go still stops at its own check.
  cancelled_.store(true);
  pause_.cancel();
}

void LockRetryLoop::pauseThen(double seconds) {
  if (cancelled()) return;
  auto self = shared_from_this();
  if (seconds <= 0) {
    p_.executor->post([self] { self->attempt(); });
    return;
  }
  const auto after = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  if (auto timers = p_.clock.lock()) pause_ = timers->schedule(after, p_.executor, [self] { self->attempt(); });
}

void LockRetryLoop::attempt() {
  if (cancelled()) return;
  ++attempt_;
  auto self = shared_from_this();
  runBlocking(
      p_.executor, [volume = p_.volume, mp = p_.mountPoint] { return volume->forceDetach(mp); },
      [self](Outcome<DetachReport> detached) {
        if (detached) return self->succeeded(std::move(detached).value());
        // A forced detach can fail after the image went after all; only an
        // image that is still listed counts as still attached.
        runBlocking(
            self->p_.executor,
            [volume = self->p_.volume, bundle = self->p_.bundle] { return volume->isAttached(bundle); },
            [self](Outcome<std::optional<MountPoint>> listed) {
              // A failed query counts as still attached, so the retries go on.
              if (listed && !listed.value()) return self->succeeded({});
              self->failed();
            });
      });
}

void LockRetryLoop::failed() {
  auto self = shared_from_this();
  auto next = [self] {
    if (self->cancelled()) return;
    // With the default policy a pause of 16 is followed by min(30, 32) = 30 seconds. After an
    // immediate start delay_ is 0, so the first pause is 2 * max(0, 1) = 2 seconds.
    self->delay_ = std::min(self->p_.policy.maxDelay, 2 * std::max(self->delay_, self->p_.policy.initialDelay));
    self->pauseThen(self->delay_);
  };
  // attempt_ only grows, so this matches at most once; the next pause then waits for the holders'
  // answer.
  if (attempt_ != p_.policy.stallAfterAttempts) return next();
  runBlocking(
      p_.executor, [volume = p_.volume, mp = p_.mountPoint] { return volume->holders(mp); },
      [self, next](Outcome<std::vector<VolumeHolder>> holders) {
        if (self->cancelled()) return;
        self->p_.onStalled(holders ? std::move(holders).value() : std::vector<VolumeHolder>{});
        next();
      });
}

void LockRetryLoop::succeeded(DetachReport report) { p_.onDetached(*this, std::move(report)); }

}  // namespace kavri
