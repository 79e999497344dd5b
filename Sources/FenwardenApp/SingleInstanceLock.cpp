#include "FenwardenApp/SingleInstanceLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "FenwardenCore/Log.hpp"
#include "VolumeKit/GuardCleanup.hpp"

namespace kavri {

namespace fs = std::filesystem;

fs::path SingleInstanceLock::defaultPath() { return GuardCleanup::appInstanceLockURL(); }

bool SingleInstanceLock::acquire() { return acquire(defaultPath()) != Result::heldByOther; }

SingleInstanceLock::Result SingleInstanceLock::acquire(const fs::path& lockFile) {
  std::error_code ignored;
  fs::create_directories(lockFile.parent_path(), ignored);
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Result::unlocked;

  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required to be 0 for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
    // Kept open on purpose: the lock lives exactly as long as the process.
    return Result::acquired;
  }
  const int error = errno;
  ::close(fd);
  if (error == EAGAIN || error == EACCES) return Result::heldByOther;
  // A file system without lock support (or another locking error) must not
  // keep the application from ever starting; it runs unguarded instead, as
  // when the file cannot be opened at all.
  Log::system("instance", "single-instance lock unavailable (errno " + std::to_string(error) + "); running without it");
  return Result::unlocked;
}

}  // namespace kavri
