#include "FenwardenCore/Concurrency/SerialExecutor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "FenwardenCore/Log.hpp"

namespace kavri {

struct SerialExecutor::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  bool stopping = false;

  void loop() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      // A task that throws must not take the actor down with it; the throw is
      // a bug in that task, so only its description is logged.
      try {
        task();
      } catch (const std::exception& e) {
        Log::process(std::string("[KAVRI] unexpected error: ") + e.what());
      } catch (...) {
        Log::process("[KAVRI] unexpected error: non-standard exception in " + name);
      }
    }
  }
};

std::shared_ptr<SerialExecutor> SerialExecutor::create(std::string name) {
  return std::shared_ptr<SerialExecutor>(new SerialExecutor(std::move(name)));
}

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  thread_ = std::thread([state = state_] { state->loop(); });
  // Thread names are at most 15 characters on Linux.
  ::pthread_setname_np(thread_.native_handle(), state_->name.substr(0, 15).c_str());
}

SerialExecutor::~SerialExecutor() {
  shutdown();
  // Destroyed by one of its own tasks: the thread finishes on its own.
  if (thread_.joinable()) thread_.detach();
}

void SerialExecutor::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (isCurrent()) return;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kavri
