#include "SystemKit/ProcessHandle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

namespace kavri {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so C++ cannot
// link against them; the system calls themselves are stable.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U)); }

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = pidfdOpen(pid);
  if (fd < 0) return std::nullopt;
  return ProcessHandle(pid, UniqueFd(fd));
}

bool ProcessHandle::running() const {
  // A pidfd turns readable once its process has ended.
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::optional<std::string> ProcessHandle::command() const {
  std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
  std::string name;
  // Read first, then confirm the process still runs: while it does, its pid
  // cannot have been given to another, so the name read was its own.
  if (!std::getline(comm, name) || !running()) return std::nullopt;
  return name;
}

bool ProcessHandle::signal(int sig) const { return pidfdSendSignal(fd_.get(), sig) == 0; }

}  // namespace kavri
