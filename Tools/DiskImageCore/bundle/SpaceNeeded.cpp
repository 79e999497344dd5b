/*
 * Adds up the space groups: used bytes for data, allocated bytes for the rest, each times the
 * copies its profile keeps.
 */
#include "DiskImageCore/bundle/SpaceNeeded.hpp"

#include <linux/btrfs_tree.h>

namespace kavri::diskimage {

namespace {

std::uint64_t copiesOf(std::uint64_t flags) {
  if (flags & BTRFS_BLOCK_GROUP_RAID1C4) return 4;
  if (flags & BTRFS_BLOCK_GROUP_RAID1C3) return 3;
  if (flags & (BTRFS_BLOCK_GROUP_DUP | BTRFS_BLOCK_GROUP_RAID1 | BTRFS_BLOCK_GROUP_RAID10)) return 2;
  return 1;
}

}  // namespace

std::uint64_t spaceNeeded(std::span<const SpaceGroup> groups) {
  std::uint64_t needed = 0;
  for (const auto& group : groups) {
    // The global reserve is carved out of the metadata chunks counted already.
    if (group.flags & BTRFS_SPACE_INFO_GLOBAL_RSV) continue;
    // A DUP metadata group of 1 GiB counts 2 GiB however little is used; a group mixing data and
    // metadata counts as data.
    const bool data = group.flags & BTRFS_BLOCK_GROUP_DATA;
    needed += copiesOf(group.flags) * (data ? group.usedBytes : group.totalBytes);
  }
  return needed;
}

}  // namespace kavri::diskimage
