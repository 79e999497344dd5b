// The concurrency toolkit, decided once for the whole code base:
//
//  * Executor        – somewhere to run a task later. Always held through a
//                      std::shared_ptr, so timers and background work can hold
//                      it weakly and drop their result when it is gone.
//  * SerialExecutor  – one thread, tasks in posting order: the "actor" of each
//                      drive coordinator and of each watcher. Code that runs on
//                      it needs no locks for the state the actor owns.
//  * ManualExecutor  – the same contract run by hand; tests call runAll() and
//                      everything happens synchronously, in order, on the
//                      test's thread.
//  * Clock           – steady time and cancellable timers (SystemClock for the
//                      programs, ManualClock for tests, which fires timers only
//                      when the test advances it: no test sleeps).
//  * runBlocking     – work that may block for a long time (a PIN prompt, a
//                      touch, a disk tool) gets a thread of its own, so no pool
//                      can starve; its Outcome is posted back to the caller's
//                      executor.
//
// The application bridges an Executor onto Qt's main thread; lower layers
// never see Qt.
#pragma once

#include <functional>
#include <memory>

namespace kavri {

using Task = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues task; never runs it inline. Posting to an executor that was shut
  // down drops the task.
  virtual void post(Task task) = 0;
  // True when called from a task this executor is running.
  virtual bool isCurrent() const = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;
using WeakExecutor = std::weak_ptr<Executor>;

// Posts to the executor when it still exists; answers whether it did.
inline bool postIfAlive(const WeakExecutor& executor, Task task) {
  if (auto e = executor.lock()) {
    e->post(std::move(task));
    return true;
  }
  return false;
}

}  // namespace kavri
