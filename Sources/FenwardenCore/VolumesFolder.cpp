/*
 * Builds the mount folder from the user's account name, or from the decimal user id when the
 * lookup yields none.
 */
#include "FenwardenCore/VolumesFolder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kavri {

std::filesystem::path volumesFolder(uid_t user) {
  std::string name = std::to_string(user);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    name = found->pw_name;
  return std::filesystem::path("/media") / name;
}

}  // namespace kavri
