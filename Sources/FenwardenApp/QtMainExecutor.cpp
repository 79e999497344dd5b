#include "FenwardenApp/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace kavri {

namespace {

// Receives the tasks on the main thread; deleted with the application
// object.
class Receiver final : public QObject {
 public:
  explicit Receiver(std::shared_ptr<QtMainExecutor::Target> target) : target_(std::move(target)) {
    std::lock_guard<std::mutex> lock(target_->lock);
    target_->receiver = this;
  }
  ~Receiver() override {
    // Before QObject's own destructor drops the tasks still queued: from
    // here on every post is dropped at once.
    std::lock_guard<std::mutex> lock(target_->lock);
    target_->receiver = nullptr;
  }

 private:
  std::shared_ptr<QtMainExecutor::Target> target_;
};

}  // namespace

QtMainExecutor::QtMainExecutor() : target_(std::make_shared<Target>()) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  auto* receiver = new Receiver(target_);
  receiver->moveToThread(app->thread());
  QObject::connect(app, &QObject::destroyed, receiver, [receiver] { delete receiver; }, Qt::DirectConnection);
}

std::shared_ptr<QtMainExecutor> QtMainExecutor::create() {
  return std::shared_ptr<QtMainExecutor>(new QtMainExecutor());
}

void QtMainExecutor::post(Task task) {
  std::lock_guard<std::mutex> lock(target_->lock);
  if (target_->receiver == nullptr) return;
  QMetaObject::invokeMethod(target_->receiver, std::move(task), Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrent() const {
  std::lock_guard<std::mutex> lock(target_->lock);
  return target_->receiver != nullptr && QThread::currentThread() == target_->receiver->thread();
}

}  // namespace kavri
