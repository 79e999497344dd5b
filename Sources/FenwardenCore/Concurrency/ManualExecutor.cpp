#include "FenwardenCore/Concurrency/ManualExecutor.hpp"

namespace kavri {

void ManualExecutor::post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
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
  task();
  std::lock_guard<std::mutex> lock(mutex_);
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

}  // namespace kavri
