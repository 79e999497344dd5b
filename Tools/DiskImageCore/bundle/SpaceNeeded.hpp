// How much of its device a btrfs file system needs to hold what it holds
// now: the data it really uses, and its metadata and system chunks whole
// (they are small, and a shrink must not starve them), each counted as
// often as its profile stores it. This, not where the last chunk happens to
// end, decides whether a shrink can fit: btrfs moves chunks out of the way.
#pragma once

#include <cstdint>
#include <span>

namespace kavri::diskimage {

// One entry of the file system's space report (BTRFS_IOC_SPACE_INFO).
struct SpaceGroup {
  std::uint64_t flags = 0;  // block-group type and profile bits
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
};

std::uint64_t spaceNeeded(std::span<const SpaceGroup> groups);

}  // namespace kavri::diskimage
