// An executor for tests whose results come from real threads (transfers,
// dpkg-deb): tasks run only on the test's thread, in posting order, as
// ManualExecutor's do, but the test can wait for the next one to arrive
// instead of polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri::testing {

class WaitingExecutor final : public Executor {
 public:
  static std::shared_ptr<WaitingExecutor> create() { return std::make_shared<WaitingExecutor>(); }

  void post(Task task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    arrived_.notify_all();
  }
  bool isCurrent() const override { return running_ == std::this_thread::get_id(); }

  // Runs what is queued, then waits for more, until `done` holds. False when
  // it still does not hold after `limit` (a hung transfer, not a slow one).
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      runQueued();
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!arrived_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
    }
  }

  void runQueued() {
    while (true) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      running_ = std::this_thread::get_id();
      task();
      running_ = {};
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> queue_;
  std::thread::id running_;
};

}  // namespace kavri::testing
