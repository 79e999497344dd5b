#include "DiskImageCore/DiskImageError.hpp"

#include <cerrno>
#include <cstring>

namespace kavri::diskimage {

std::string errnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

void throwSystemError(const std::string& what, int error) {
  const auto kind = error == EBUSY ? ErrorKind::busy : error == ENOENT ? ErrorKind::notFound : ErrorKind::failed;
  throw DiskImageError(kind, what + ": " + errnoText(error));
}

}  // namespace kavri::diskimage
