/*
 * Tries unshare in a forked child, since it would move the calling process itself into the new
 * namespace. The exit status tells the outcome, and a pipe carries the errno of a refusal.
 */
#include "support/UserNamespaces.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::test {

std::optional<std::string> userNamespaceRefused(uid_t uid, gid_t gid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe in the child of a process with threads.
    ::close(report[0]);
    // Groups and gid go first: once setresuid gives up root, they can no longer be changed.
    if (uid != ::geteuid() &&
        (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    if (::unshare(CLONE_NEWUSER) == 0) ::_exit(0);
    const int refused = errno;
    if (::write(report[1], &refused, sizeof refused) != sizeof refused) ::_exit(2);
    ::_exit(1);
  }
  ::close(report[1]);
  int refused = 0;
  ssize_t got = 0;
  if (child > 0) {
    // A child that exits without writing closes the last write end, so this returns 0 rather than
    // blocking.
    do got = ::read(report[0], &refused, sizeof refused);
    while (got < 0 && errno == EINTR);
  }
  ::close(report[0]);
  int status = 0;
  if (child <= 0) return std::nullopt;
  pid_t waited = 0;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != child) return std::nullopt;
  // Status 0 means granted and 2 an undecided probe; only 1 with a whole errno is a refusal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1 || got != sizeof refused) return std::nullopt;
  return std::string("the kernel refuses user namespaces here (unshare: ") + std::strerror(refused) + ")";
}

std::optional<std::string> userNamespaceRefused() { return userNamespaceRefused(::geteuid(), ::getegid()); }

}  // namespace kavri::test
