/*
 * Turns a quit signal into a call of requestQuit_ from the event loop. onSignal writes a byte to
 * signalPipe, which wakes the notifier, whose slot empties the pipe and then calls back. The pipe
 * is global because a signal handler receives no object.
 */
#include "FenwardenApp/QuitSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace kavri {

namespace {

int signalPipe[2] = {-1, -1};
constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int) {
  // write() may change errno under the code that was interrupted.
  const int saved = errno;
  const char byte = 1;
  // Async-signal-safe; a full pipe already holds a pending quit.
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> requestQuit, QObject* parent)
    : QObject(parent), requestQuit_(std::move(requestQuit)) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    // Signals that arrived together are drained here and give one quit request.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    if (requestQuit_) requestQuit_();
  });
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : quitSignals) ::sigaction(sig, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // Default handling returns first, so onSignal cannot write to a closed pipe.
  for (const int sig : quitSignals) ::sigaction(sig, &fallback, nullptr);
  delete notifier_;
  notifier_ = nullptr;
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace kavri
