// The executor of everything that "runs on the main thread": each task is
// posted to the Qt main thread with a queued call. Tasks posted after the
// application object is gone are dropped, as the Executor contract allows.
#pragma once

#include <QObject>
#include <QPointer>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class QtMainExecutor final : public Executor {
 public:
  // Needs a QCoreApplication; call on the main thread.
  static std::shared_ptr<QtMainExecutor> create();

  void post(Task task) override;
  bool isCurrent() const override;

 private:
  QtMainExecutor();
  QPointer<QObject> target_;
};

}  // namespace kavri
