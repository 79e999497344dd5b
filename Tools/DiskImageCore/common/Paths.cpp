/*
 * Takes the state folder from SharedPaths and finds the helper beside the running executable,
 * through the /proc/self/exe link.
 */
#include "DiskImageCore/common/Paths.hpp"

#include "SystemKit/SharedPaths.hpp"

namespace kavri::diskimage {

std::filesystem::path stateRoot() { return SharedPaths::diskImageStateFolder(); }

std::filesystem::path toolFolder() {
  std::error_code error;
  // With the error_code overload, an unreadable link gives an empty path, not an exception.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path helperExecutable() { return toolFolder() / "kavri-diskimage-helper"; }

}  // namespace kavri::diskimage
