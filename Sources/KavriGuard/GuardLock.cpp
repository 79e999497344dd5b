/*
 * Opens the lock file, then blocks in flock until the lock is free.
 */
#include "KavriGuard/GuardLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace kavri::GuardLock {

int acquire(const std::filesystem::path& lockPath) {
  // A folder that could not be made shows up as a failing open.
  std::error_code ignored;
  std::filesystem::create_directories(lockPath.parent_path(), ignored);

  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace kavri::GuardLock
