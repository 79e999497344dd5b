#include "DiskImageCore/helper/HelperProbe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "SystemKit/ProcessHandle.hpp"

namespace kavri::diskimage {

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
  const auto handle = ProcessHandle::open(child);
  if (!handle) {
    // Cannot watch it without blocking: treat the helper as silent.
    ::kill(child, SIGKILL);
    if (onSilence) onSilence();
    ::waitpid(child, nullptr, WNOHANG);
    return false;
  }
  if (handle->waitForExit(limit)) {
    ::waitpid(child, nullptr, 0);
    return true;
  }
  if (onSilence) onSilence();
  // A read not yet taken by the helper ends with the kill; one it took ends
  // when its connection is cut. Either way the child is not waited for long.
  handle->signal(SIGKILL);
  if (handle->waitForExit(std::chrono::seconds(1))) ::waitpid(child, nullptr, 0);
  return false;
}

bool helperRefusesReads(const std::filesystem::path& imageFile, std::chrono::milliseconds limit) {
  const pid_t child = ::fork();
  if (child < 0) throwSystemError("fork", errno);
  if (child == 0) {
    static char block[4096];
    const int fd = ::open(imageFile.c_str(), O_RDONLY | O_CLOEXEC);
    // The open itself needs no key; it may be refused once the helper ends.
    if (fd < 0) ::_exit(errno == EIO || errno == ENOTCONN || errno == ENOENT ? 0 : 1);
    ::_exit(::pread(fd, block, sizeof block, 0) < 0 && errno == EIO ? 0 : 1);
  }
  const auto handle = ProcessHandle::open(child);
  int status = 0;
  if (handle && handle->waitForExit(limit)) {
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

}  // namespace kavri::diskimage
