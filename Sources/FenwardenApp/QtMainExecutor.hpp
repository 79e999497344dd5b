// The executor of everything that "runs on the main thread": each task is
// posted to the Qt main thread with a queued call. Tasks posted after the
// application object is gone are dropped, as the Executor contract allows.
#pragma once

#include <memory>
#include <mutex>

#include "FenwardenCore/Concurrency/Executor.hpp"

class QObject;

namespace kavri {

class QtMainExecutor final : public Executor {
 public:
  // Needs a QCoreApplication; any thread.
  static std::shared_ptr<QtMainExecutor> create();

  void post(Task task) override;
  bool isCurrent() const override;

  // What key threads and blocking work share with the receiving object: it
  // lets go of `receiver` under `lock` before it is destroyed, so a post
  // never reaches a freed object.
  struct Target {
    std::mutex lock;
    QObject* receiver = nullptr;
  };

 private:
  QtMainExecutor();
  std::shared_ptr<Target> target_;
};

}  // namespace kavri
