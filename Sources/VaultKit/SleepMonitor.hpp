// SleepMonitor: calls its owner when the machine is about to sleep, early
// enough for the drives to lock first.
//
// It listens for logind's PrepareForSleep signal on the system bus and holds
// a "delay" sleep inhibitor: logind then waits for it before the machine
// goes down. The inhibitor is released once the owner calls allowSleep()
// (its drives have had their chance to lock), and at the latest after
// logind's own longest delay; after the machine wakes up
// (PrepareForSleep(false)) a new one is taken for the next sleep.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FenwardenCore/Concurrency/Clock.hpp"

namespace kavri {

class PollLoop;

class SleepMonitor {
 public:
  struct Options {
    // The bus to find logind on; none: the system bus.
    std::optional<std::string> busAddress;
    ClockPtr clock;  // default: the system clock
  };

  // onWillSleep runs on the monitor's own thread; it should only hand the
  // news on (post to the drives) and return.
  explicit SleepMonitor(std::function<void()> onWillSleep, Options options = {});
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

  // Starts observing; called once. Without a reachable logind nothing is
  // observed (and nothing is reported).
  void start();
  // Ends the observation and releases the inhibitor; safe at any time.
  void stop();
  // The drives have had their chance to lock: let the sleep go on. Any
  // thread; outside a sleep it does nothing.
  void allowSleep();

 private:
  struct Watch;
  const std::function<void()> onWillSleep_;
  const Options options_;
  std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<PollLoop> loop_;
};

}  // namespace kavri
