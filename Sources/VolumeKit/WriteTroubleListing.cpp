#include "VolumeKit/WriteTroubleListing.hpp"

#include <algorithm>
#include <cerrno>

#include "FenwardenCore/ToolListing.hpp"

namespace kavri {

bool DriveWriteTrouble::lackOfSpace() const noexcept { return error == ENOSPC || error == EDQUOT; }

// By the device the drive's volume was mounted from, as the attach named it;
// only a mount point the tool named no device for goes by its path.
bool DriveWriteTrouble::concerns(const MountPoint& mount) const {
  if (mount.devNode) return std::find(devNodes.begin(), devNodes.end(), *mount.devNode) != devNodes.end();
  return std::find(mountPoints.begin(), mountPoints.end(), mount.path.string()) != mountPoints.end();
}

std::vector<DriveWriteTrouble> WriteTroubleListing::parse(std::span<const std::uint8_t> infoPlist) {
  std::vector<DriveWriteTrouble> found;
  const auto info = ToolListing::decodeInfo(infoPlist);
  if (!info) return found;
  for (const auto& image : info->images) {
    if (!image.writeTrouble) continue;
    const auto& listed = *image.writeTrouble;
    if ((listed.state != "waiting" && listed.state != "failed") || !listed.errorNumber || *listed.errorNumber <= 0)
      continue;
    DriveWriteTrouble trouble;
    trouble.failed = listed.state == "failed";
    trouble.error = *listed.errorNumber;
    trouble.errorText = listed.error;
    trouble.since = listed.since;
    for (const auto& entity : image.entities.value_or(std::vector<ToolListing::Entity>{})) {
      if (entity.devEntry) trouble.devNodes.push_back(*entity.devEntry);
      if (entity.mountPoint) trouble.mountPoints.push_back(*entity.mountPoint);
    }
    found.push_back(std::move(trouble));
  }
  return found;
}

}  // namespace kavri
