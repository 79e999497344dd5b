// A clock for tests: time stands still until advance() moves it, and only
// then are due timers posted to their executors.
#pragma once

#include <mutex>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/TimerQueue.hpp"

namespace kavri {

class ManualClock final : public Clock {
 public:
  static std::shared_ptr<ManualClock> create() { return std::make_shared<ManualClock>(); }

  SteadyTime now() const override;
  WallTime wallNow() const override;
  TimerHandle schedule(Duration after, WeakExecutor executor, Task task) override;

  // Moves time forward by d, posting every timer that falls due, in due order.
  void advance(Duration d);
  // Time until the next live timer, if any (lets a test jump straight to it).
  std::optional<Duration> untilNextTimer() const;
  std::size_t scheduledCount() const;

 private:
  mutable std::mutex mutex_;
  SteadyTime now_{std::chrono::hours(1)};
  WallTime wallBase_{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  Duration elapsed_{};
  detail::TimerQueue queue_;
};

}  // namespace kavri
