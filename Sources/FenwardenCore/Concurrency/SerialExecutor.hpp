// An executor with one thread of its own that runs tasks one at a time, in the
// order they were posted.
#pragma once

#include <memory>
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
  // Called from one of its own tasks it only stops accepting work; the thread
  // then ends by itself once that task returns.
  void shutdown();

 private:
  struct State;
  explicit SerialExecutor(std::string name);

  // The thread owns the queue together with this object, so the last
  // reference to the executor may be dropped by one of its own tasks.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kavri
