#include "DiskImageCore/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kavri::diskimage {

std::filesystem::path stateRoot() {
  if (::geteuid() == 0) return "/run/kavri/diskimages";
  // The user's own run-time folder: the app, its guard and every tool they
  // start share it, and no other user can enter it.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path base = runtime && runtime[0] == '/' ? std::filesystem::path(runtime)
                                                                   : std::filesystem::path("/run/user/" + std::to_string(::geteuid()));
  return base / "kavri" / "diskimages";
}

std::filesystem::path toolFolder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path helperExecutable() { return toolFolder() / "kavri-diskimage-helper"; }

std::string userName(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(user);
}

std::filesystem::path volumesFolder(uid_t user) { return std::filesystem::path("/media") / userName(user); }

}  // namespace kavri::diskimage
