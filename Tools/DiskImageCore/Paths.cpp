#include "DiskImageCore/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kavri::diskimage {

std::filesystem::path stateRoot() { return "/run/kavri/diskimages"; }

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

std::filesystem::path volumesFolder(uid_t user) { return std::filesystem::path("/run/media") / userName(user); }

}  // namespace kavri::diskimage
