#include "FenwardenApp/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QThread>

namespace kavri {

QtMainExecutor::QtMainExecutor() : target_(QCoreApplication::instance()) {}

std::shared_ptr<QtMainExecutor> QtMainExecutor::create() {
  return std::shared_ptr<QtMainExecutor>(new QtMainExecutor());
}

void QtMainExecutor::post(Task task) {
  // A QPointer read off the main thread may race the application's
  // destruction; by then no task could run anyway, so the worst case is a
  // dropped task, never a call on a dead object (invokeMethod checks again).
  QObject* target = target_.data();
  if (!target) return;
  QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrent() const {
  const QObject* target = target_.data();
  return target && QThread::currentThread() == target->thread();
}

}  // namespace kavri
