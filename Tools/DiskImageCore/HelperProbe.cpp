#include "DiskImageCore/HelperProbe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "DiskImageCore/DiskImageError.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

bool waitExit(int pidfd, std::chrono::milliseconds limit) {
  pollfd watch{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool helperAnswers(const std::filesystem::path& imageFile, std::chrono::milliseconds limit,
                   const std::function<void()>& onSilence) {
  const pid_t child = ::fork();
  if (child < 0) throwSystemError("fork", errno);
  if (child == 0) {
    // Only calls that are safe after fork in a process with threads.
    static char block[4096];
    const int fd = ::open(imageFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) (void)!::pread(fd, block, sizeof block, 0);
    ::_exit(0);
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (!pidfd) {
    // Cannot watch it without blocking: treat the helper as silent.
    ::kill(child, SIGKILL);
    if (onSilence) onSilence();
    ::waitpid(child, nullptr, WNOHANG);
    return false;
  }
  if (waitExit(pidfd.get(), limit)) {
    ::waitpid(child, nullptr, 0);
    return true;
  }
  if (onSilence) onSilence();
  // A read not yet taken by the helper ends with the kill; one it took ends
  // when its connection is cut. Either way the child is not waited for long.
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  if (waitExit(pidfd.get(), std::chrono::seconds(1))) ::waitpid(child, nullptr, 0);
  return false;
}

}  // namespace kavri::diskimage
