// PollLoop: one thread that waits on one file descriptor with poll() and runs
// a handler when it is ready. It is also an Executor: tasks posted to it run
// on its thread between two waits, which is how other threads reach state
// that only the loop may touch (an sd-bus connection, say).
//
// The watchers are built on it: the hidraw monitor, the mount table and the
// sleep signal each get a loop of their own.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "SystemKit/PollWait.hpp"

namespace kavri {

class PollLoop final : public Executor, public std::enable_shared_from_this<PollLoop> {
 public:
  // What to wait for next (SystemKit/PollWait.hpp).
  using Wait = PollWait;
  using Prepare = std::function<Wait()>;
  // Called with the returned events (0 after a time-out).
  using Ready = std::function<void(short revents)>;

  // A loop that does not run yet, so its owner can hand it to the handlers'
  // state first. The handlers run only on the loop's thread and are released
  // there when it ends.
  static std::shared_ptr<PollLoop> create(Prepare prepare, Ready ready);
  // Starts the thread; `name` is its name (at most 15 characters show).
  // Called once.
  void start(std::string name);
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void post(Task task) override;
  bool isCurrent() const override;

  // Ends the loop; once it returns no handler or task runs any more. Called
  // from the loop's own thread it only asks the loop to end after the
  // current handler. Safe to call more than once.
  void stop();

 private:
  PollLoop(Prepare prepare, Ready ready);
  void run();
  bool stopping() const;

  Prepare prepare_;
  Ready ready_;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id threadID_;
};

}  // namespace kavri
