// Time and timers behind one seam, so grace periods and back-off pauses are
// tested by advancing a ManualClock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A scheduled task that can be cancelled from any thread. Cancelling from the
// executor the task runs on guarantees it will not run afterwards, even when
// its firing was already queued.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const noexcept {
    if (cancelled_) cancelled_->store(true);
  }
  bool isActive() const noexcept { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Posts task to executor once `after` has passed, unless cancelled first or
  // the executor is gone by then.
  virtual TimerHandle schedule(Duration after, WeakExecutor executor, Task task) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The real clock; one timer thread serves every timer of the process.
ClockPtr systemClock();

}  // namespace kavri
