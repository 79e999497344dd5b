#include "KavriGuard/TerminationSignals.hpp"

#include <csignal>

namespace kavri::TerminationSignals {

namespace {

std::atomic<TerminationFlag*> observedFlag{nullptr};
static_assert(std::atomic<TerminationFlag*>::is_always_lock_free);

void onTerminate(int) {
  if (TerminationFlag* flag = observedFlag.load(std::memory_order_acquire)) flag->set();
}

void setDisposition(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void ignoreAll() {
  constexpr int signals[] = {SIGTERM, SIGHUP, SIGINT};
  // Ignoring first also drops whatever is pending, so unblocking afterwards
  // delivers nothing with its default (fatal) action.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : signals) {
    setDisposition(signal, SIG_IGN, 0);
    sigaddset(&blocked, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

void observeTerminate(TerminationFlag& flag) {
  // The flag is published before the handler can run.
  observedFlag.store(&flag, std::memory_order_release);
  setDisposition(SIGTERM, onTerminate, SA_RESTART);
}

}  // namespace kavri::TerminationSignals
