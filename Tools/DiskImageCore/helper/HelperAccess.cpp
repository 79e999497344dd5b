/*
 * Asks the kernel whether this process may execute the helper and turns a refusal into
 * instructions for joining the group.
 */
#include "DiskImageCore/helper/HelperAccess.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage {

void requireHelperRunnable(const std::filesystem::path& helper) {
  // Other failures, such as ENOENT, pass silently, since the group advice would not fit them.
  if (::access(helper.c_str(), X_OK) == 0 || errno != EACCES) return;
  const passwd* self = ::getpwuid(::geteuid());
  // Without a passwd entry the advice shows USER in place of a name.
  const std::string name = self && self->pw_name ? self->pw_name : "USER";
  throw DiskImageError(ErrorKind::notPermitted,
                       "only members of group kavri may run the disk-image helper " + helper.string() +
                           ": an administrator adds you with: sudo adduser " + name +
                           " kavri (it holds from your next login)");
}

}  // namespace kavri::diskimage
