// The due-time ordered queue shared by SystemClock and ManualClock.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"

namespace kavri::detail {

struct TimerEntry {
  SteadyTime due;
  std::uint64_t sequence;  // keeps timers with one due time in scheduling order
  WeakExecutor executor;
  Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

class TimerQueue {
 public:
  TimerHandle add(SteadyTime due, WeakExecutor executor, Task task);
  // Removes and returns the earliest timer when it is due at `now`.
  std::optional<TimerEntry> popDue(SteadyTime now);
  std::optional<SteadyTime> nextDue() const;
  bool empty() const { return heap_.empty(); }

  // Hands the entry's task to its executor, wrapped so a cancel that happens
  // after posting still stops it.
  static void fire(TimerEntry entry);

 private:
  struct Later {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, Later> heap_;
  std::uint64_t next_ = 0;
};

}  // namespace kavri::detail
