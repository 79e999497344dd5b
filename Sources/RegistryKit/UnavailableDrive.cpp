#include "RegistryKit/UnavailableDrive.hpp"

#include <sys/stat.h>

#include "FenwardenCore/UserFacingMessage.hpp"

namespace kavri {

namespace fs = std::filesystem;

std::optional<fs::path> removableMountPoint(const fs::path& folder) {
  const fs::path normal = folder.lexically_normal();
  if (!normal.is_absolute()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const auto& part : normal.relative_path()) {
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  // media/USER/DISK/... or run/media/USER/DISK/...: the drive folder itself
  // is inside the disk, never the mount point.
  std::size_t first = 0;
  if (!parts.empty() && parts[0] == "media") {
    first = 1;
  } else if (parts.size() > 1 && parts[0] == "run" && parts[1] == "media") {
    first = 2;
  } else {
    return std::nullopt;
  }
  if (parts.size() < first + 3) return std::nullopt;
  fs::path point = "/";
  for (std::size_t i = 0; i < first + 2; ++i) point /= parts[i];
  return point;
}

namespace {

// A mount point holds a mount when it is on another device than its parent.
bool holdsMount(const fs::path& point) {
  struct stat here {};
  struct stat parent {};
  if (::stat(point.c_str(), &here) != 0 || ::stat(point.parent_path().c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

}  // namespace

UnavailableDrive missingDrive(const std::string& path) {
  if (const auto point = removableMountPoint(path); point && !holdsMount(*point)) {
    const std::string disk = point->filename().string();
    return {path, UserFacingMessage::diskNotConnected(path, disk), UnavailableCause::diskNotConnected, disk};
  }
  return {path, UserFacingMessage::folderMissing(path), UnavailableCause::missing, {}};
}

}  // namespace kavri
