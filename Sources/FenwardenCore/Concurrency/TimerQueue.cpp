/*
 * Keeps timers in a heap. Each timer's flag is shared by its handle, heap entry and posted task,
 * so a cancel counts at every stage.
 */
#include "FenwardenCore/Concurrency/TimerQueue.hpp"

namespace kavri::detail {

TimerHandle TimerQueue::add(SteadyTime due, WeakExecutor executor, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  heap_.push(TimerEntry{due, next_++, std::move(executor), std::move(task), cancelled});
  return TimerHandle(cancelled);
}

std::optional<TimerEntry> TimerQueue::popDue(SteadyTime now) {
  while (!heap_.empty()) {
    if (heap_.top().cancelled->load()) {
      heap_.pop();
      continue;
    }
    if (heap_.top().due > now) return std::nullopt;
    TimerEntry e = heap_.top();
    heap_.pop();
    return e;
  }
  return std::nullopt;
}

// May name a cancelled timer's time; popDue discards that entry once it reaches the top.
std::optional<SteadyTime> TimerQueue::nextDue() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

void TimerQueue::fire(TimerEntry entry) {
  auto cancelled = entry.cancelled;
  postIfAlive(entry.executor, [cancelled, task = std::move(entry.task)] {
    // One atomic step tests and claims the flag.
    if (!cancelled->exchange(true)) task();
  });
}

}  // namespace kavri::detail
