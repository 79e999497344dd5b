#include "DiskImageCore/common/DiskImageError.hpp"

#include <cerrno>
#include <cstring>

namespace kavri::diskimage {

std::string errnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

ErrorKind kindOfErrno(int error) noexcept {
  return error == EBUSY ? ErrorKind::busy : error == ENOENT ? ErrorKind::notFound : ErrorKind::failed;
}

void throwSystemError(const std::string& what, int error) {
  throw DiskImageError(kindOfErrno(error), what + ": " + errnoText(error));
}

}  // namespace kavri::diskimage
