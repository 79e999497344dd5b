#include "SystemKit/UniqueFd.hpp"

#include <unistd.h>

namespace kavri {

void UniqueFd::reset(int fd) noexcept {
  // close() is not retried after EINTR: on Linux the descriptor is gone
  // either way, and a second close could hit one another thread just opened.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace kavri
