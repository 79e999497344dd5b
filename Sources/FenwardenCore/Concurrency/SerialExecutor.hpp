// An executor with one thread of its own that runs tasks one at a time, in the
// order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class SerialExecutor final : public Executor, public std::enable_shared_from_this<SerialExecutor> {
 public:
  static std::shared_ptr<SerialExecutor> create(std::string name);
  ~SerialExecutor() override;

  void post(Task task) override;
  bool isCurrent() const override;

  // Runs what is already queued, refuses new tasks and joins the thread.
  // Called from one of its own tasks it only stops accepting work.
  void shutdown();

 private:
  explicit SerialExecutor(std::string name);
  void loop();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavri
