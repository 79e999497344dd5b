// An executor for tests: tasks wait until the test runs them, on the test's own
// thread, in posting order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class ManualExecutor final : public Executor {
 public:
  static std::shared_ptr<ManualExecutor> create() { return std::make_shared<ManualExecutor>(); }

  void post(Task task) override;
  bool isCurrent() const override;

  // Runs one queued task; false when none was queued.
  bool runOne();
  // Runs tasks, including those they post, until the queue is empty (at most
  // limit tasks, so a task that reposts itself cannot hang a test).
  std::size_t runAll(std::size_t limit = 100000);
  std::size_t pending() const;
  // Waits until a task is queued or the time is up; true when one is. Lets
  // a test wait for work of other threads without spinning the processor.
  bool waitForTask(std::chrono::milliseconds patience);

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> queue_;
  std::thread::id running_;
};

}  // namespace kavri
