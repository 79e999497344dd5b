// The one error type of the disk tools. Its kind decides the exit status and
// the words a caller matches in standard error, so a failure is described
// once, where it happens, and translated to text and status only in main().
#pragma once

#include <stdexcept>
#include <string>

namespace kavri::diskimage {

enum class ErrorKind {
  usage,           // the command line is wrong
  notFound,        // no such image, device or mount
  authentication,  // the passphrase does not open the image
  busy,            // a file system is in use
  invalidImage,    // the bundle is not one this tool can read
  alreadyExists,   // create would overwrite something
  noSpace,         // the data does not fit the requested size
  unsupported,     // an option or value the tool does not offer
  serviceStopped,  // the disk service ended with a call in hand
  serviceMissing,  // the disk service, or the device manager it needs, is not running
  noLoopDevice,    // every loop device is taken
  fileSystemDamaged,  // the drive's file system or key token is damaged
  syncFailed,      // the drive's last changes could not be written back
  failed,          // anything else
};

class DiskImageError : public std::runtime_error {
 public:
  DiskImageError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// errno as text, for messages that name a failed system call.
std::string errnoText(int error);
// "<what>: <strerror(errno)>" as a failed error, for the common case.
[[noreturn]] void throwSystemError(const std::string& what, int error);

}  // namespace kavri::diskimage
