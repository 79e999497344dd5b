#include "KavriGuard/ParentWait.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kavri::ParentWait {

namespace {

int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the process behind `pidfd` has ended; false when the wait itself
// failed.
bool waitReadable(int pidfd) {
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

void pollUntilReparented(pid_t parent, std::chrono::milliseconds interval) {
  while (::getppid() == parent) std::this_thread::sleep_for(interval);
}

void untilParentExits(pid_t parent) {
  const int pidfd = openProcess(parent);
  if (pidfd < 0) {
    if (errno == ESRCH) return;  // no such process any more
    pollUntilReparented(parent, pollInterval);
    return;
  }
  // The descriptor names whatever process carries this id now; only while it
  // is still our parent is it the application we were started by.
  const bool stillParent = ::getppid() == parent;
  const bool ended = stillParent && waitReadable(pidfd);
  ::close(pidfd);
  if (stillParent && !ended) pollUntilReparented(parent, pollInterval);
}

}  // namespace kavri::ParentWait
