/*
 * Turns a volume name into one path component, then offers isFree that name and its numbered
 * variants until one is accepted.
 */
#include "DiskImageCore/attach/MountPointChoice.hpp"

namespace kavri::diskimage {

std::filesystem::path chooseMountPoint(const std::filesystem::path& folder, const std::string& volumeName,
                                       const std::function<bool(const std::filesystem::path&)>& isFree) {
  std::string name = volumeName;
  for (auto& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "Untitled";
  // Nothing bounds the count, so isFree must accept some candidate.
  for (int n = 0;; ++n) {
    const auto candidate = folder / (n == 0 ? name : name + " " + std::to_string(n));
    if (isFree(candidate)) return candidate;
  }
}

}  // namespace kavri::diskimage
