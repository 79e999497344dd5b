#include <condition_variable>
#include <mutex>
#include <thread>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/TimerQueue.hpp"

namespace kavri {

namespace {

// One detached thread sleeps until the earliest timer is due. It lives for the
// whole process: timers may be scheduled during static destruction of other
// objects, so it is never torn down.
class SystemClock final : public Clock {
 public:
  SystemClock() {
    std::thread([this] { loop(); }).detach();
  }
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  TimerHandle schedule(Duration after, WeakExecutor executor, Task task) override {
    TimerHandle handle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle = queue_.add(now() + after, std::move(executor), std::move(task));
    }
    wake_.notify_one();
    return handle;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (auto entry = queue_.popDue(now())) {
        lock.unlock();
        detail::TimerQueue::fire(std::move(*entry));
        lock.lock();
      }
      if (auto due = queue_.nextDue()) {
        wake_.wait_until(lock, *due);
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  detail::TimerQueue queue_;
};

}  // namespace

ClockPtr systemClock() {
  // Deliberately leaked: see SystemClock.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace kavri
