/*
 * Queues tasks from any thread and runs them only on the thread that calls runOne() or runAll().
 * The mutex covers the queue and the id of the running thread.
 */
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"

namespace kavri {

void ManualExecutor::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
}

bool ManualExecutor::isCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == std::this_thread::get_id();
}

bool ManualExecutor::runOne() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    running_ = std::this_thread::get_id();
  }
  // Runs without the lock, so the task can itself call post() or isCurrent().
  task();
  std::lock_guard<std::mutex> lock(mutex_);
  // A default id matches no running thread, so isCurrent() is false between tasks.
  running_ = {};
  return true;
}

std::size_t ManualExecutor::runAll(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit && runOne()) ++ran;
  return ran;
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool ManualExecutor::waitForTask(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns at once for a task already queued and ignores spurious wake-ups.
  return posted_.wait_for(lock, patience, [this] { return !queue_.empty(); });
}

}  // namespace kavri
