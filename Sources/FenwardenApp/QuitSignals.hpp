// SIGTERM, SIGINT and SIGHUP end the application through its one quit path,
// so the drives are locked before the process goes. The handler only writes
// a byte to a pipe; a socket notifier reads it on the main thread.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace kavri {

class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; one instance per process.
  explicit QuitSignals(std::function<void()> requestQuit, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> requestQuit_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kavri
