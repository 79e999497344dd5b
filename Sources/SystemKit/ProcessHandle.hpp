// ProcessHandle: one process held by a pidfd, so what is checked of it and
// what is signalled is that very process, never a later one that the kernel
// gave the same pid after it ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "SystemKit/UniqueFd.hpp"

namespace kavri {

class ProcessHandle {
 public:
  // Absent when no process has this pid now (or pid <= 0).
  static std::optional<ProcessHandle> open(pid_t pid);

  pid_t pid() const noexcept { return pid_; }
  // Whether the held process has not ended yet.
  bool running() const;
  // The held process's name, as the kernel keeps it: the first 15 bytes of
  // its program's file name. Read from /proc/PID/comm, which any user may
  // read, also of a process that cannot be inspected (one with file
  // capabilities, or that made itself not dumpable), whose /proc/PID/exe
  // only root can read. Absent when the process ended, for then the pid may
  // name another.
  std::optional<std::string> command() const;
  // Sends sig to the held process; false once it has ended.
  bool signal(int sig) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
};

}  // namespace kavri
