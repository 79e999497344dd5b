// The guard as a QProcess child (never detached: the guard watches its parent
// and must be a child of the application).
#include <QProcess>
#include <QStringList>

#include "FenwardenApp/GuardLauncher.hpp"

namespace kavri {

namespace {

class QProcessGuard final : public GuardProcess {
 public:
  explicit QProcessGuard(QProcess* process) : process_(process) {}
  // Only reached once the guard has exited (the launcher drops its process
  // in the exit handler); a running guard's QProcess is never destroyed,
  // because destroying it would kill the guard.
  ~QProcessGuard() override { process_->deleteLater(); }
  QProcessGuard(const QProcessGuard&) = delete;
  QProcessGuard& operator=(const QProcessGuard&) = delete;

 private:
  QProcess* process_;
};

class QProcessGuardStarter final : public GuardStarter {
 public:
  std::unique_ptr<GuardProcess> start(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      std::function<void()> onExit) override {
    auto* process = new QProcess();
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    process->start(QString::fromStdString(executable.string()), args);
    // QProcess reports a failed exec asynchronously; wait for the answer so a
    // failed start leaves no process and no exit handler behind.
    if (!process->waitForStarted(-1)) {
      delete process;
      return nullptr;
    }
    QObject::connect(process, &QProcess::finished, process, [onExit = std::move(onExit)] { onExit(); },
                     Qt::QueuedConnection);
    return std::make_unique<QProcessGuard>(process);
  }
};

}  // namespace

std::shared_ptr<GuardStarter> makeQProcessGuardStarter() { return std::make_shared<QProcessGuardStarter>(); }

}  // namespace kavri
