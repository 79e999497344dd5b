#include "DiskImageCore/Paths.hpp"

#include <unistd.h>

#include <cstdlib>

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

}  // namespace kavri::diskimage
