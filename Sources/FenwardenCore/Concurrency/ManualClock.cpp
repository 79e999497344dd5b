/*
 * Simulates time for tests: timers wait in a queue until advance() walks from one due time to the
 * next and hands each to its executor. One mutex guards the time and the queue.
 */
#include "FenwardenCore/Concurrency/ManualClock.hpp"

namespace kavri {

SteadyTime ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

TimerHandle ManualClock::schedule(Duration after, WeakExecutor executor, Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.add(now_ + after, std::move(executor), std::move(task));
}

void ManualClock::advance(Duration d) {
  std::unique_lock<std::mutex> lock(mutex_);
  const SteadyTime target = now_ + d;
  // Step through each due time so now() reads the timer's own due time while
  // it is handed over.
  while (auto next = queue_.nextDue()) {
    // A timer due exactly at the target still fires. Advancing 10 s past a timer due in 3 s stops
    // at 3 s, posts it, then moves the remaining 7 s.
    if (*next > target) break;
    if (*next > now_) {
      elapsed_ += *next - now_;
      now_ = *next;
    }
    auto entry = queue_.popDue(now_);
    if (!entry) continue;
    // Released while posting, so an executor may call now() or schedule() without deadlock.
    lock.unlock();
    detail::TimerQueue::fire(std::move(*entry));
    lock.lock();
  }
  elapsed_ += target - now_;
  now_ = target;
}

std::optional<Duration> ManualClock::untilNextTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Popping removes entries, so a copy is searched and the real queue stays whole.
  auto copy = queue_;
  if (auto e = copy.popDue(SteadyTime::max())) return e->due - now_;
  return std::nullopt;
}

std::size_t ManualClock::scheduledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto copy = queue_;
  std::size_t n = 0;
  while (copy.popDue(SteadyTime::max())) ++n;
  return n;
}

}  // namespace kavri
