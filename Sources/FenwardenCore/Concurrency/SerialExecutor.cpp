#include "FenwardenCore/Concurrency/SerialExecutor.hpp"

#include <pthread.h>

#include <exception>

#include "FenwardenCore/Log.hpp"

namespace kavri {

std::shared_ptr<SerialExecutor> SerialExecutor::create(std::string name) {
  return std::shared_ptr<SerialExecutor>(new SerialExecutor(std::move(name)));
}

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { loop(); });
  // Thread names are at most 15 characters on Linux.
  ::pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

SerialExecutor::~SerialExecutor() { shutdown(); }

void SerialExecutor::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (isCurrent()) return;
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not take the actor down with it; the throw is a
    // bug in that task, so it is logged by type only.
    try {
      task();
    } catch (const std::exception& e) {
      Log::process(std::string("[KAVRI] unexpected error: ") + e.what());
    } catch (...) {
      Log::process("[KAVRI] unexpected error: non-standard exception in " + name_);
    }
  }
}

}  // namespace kavri
