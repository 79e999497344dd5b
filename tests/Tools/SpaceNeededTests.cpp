// What a shrink must leave room for, from the file system's space report.
#include <gtest/gtest.h>
#include <linux/btrfs_tree.h>

#include <vector>

#include "DiskImageCore/bundle/SpaceNeeded.hpp"

using namespace kavri::diskimage;

namespace {
constexpr std::uint64_t MiB = 1 << 20;
}

TEST(DiskImageSpaceNeeded, UsedDataAndWholeMetadataAndSystemChunksEachTimesTheirCopies) {
  const struct {
    const char* what;
    std::vector<SpaceGroup> groups;
    std::uint64_t needed;
  } cases[] = {
      // A 3 GiB volume holding 1.6 GB: its data chunks reach 2.2 GiB, but
      // only what they hold counts.
      {"single data, DUP metadata",
       {{BTRFS_BLOCK_GROUP_DATA, 2253 * MiB, 1526 * MiB},
        {BTRFS_BLOCK_GROUP_SYSTEM | BTRFS_BLOCK_GROUP_DUP, 8 * MiB, 16384},
        {BTRFS_BLOCK_GROUP_METADATA | BTRFS_BLOCK_GROUP_DUP, 256 * MiB, 3 * MiB},
        {BTRFS_SPACE_INFO_GLOBAL_RSV, 5 * MiB, 0}},
       1526 * MiB + 2 * 8 * MiB + 2 * 256 * MiB},
      {"mixed data and metadata", {{BTRFS_BLOCK_GROUP_DATA | BTRFS_BLOCK_GROUP_METADATA, 400 * MiB, 120 * MiB},
                                   {BTRFS_BLOCK_GROUP_SYSTEM, 4 * MiB, 4096}},
       120 * MiB + 4 * MiB},
      {"three and four copies", {{BTRFS_BLOCK_GROUP_DATA | BTRFS_BLOCK_GROUP_RAID1C3, 90 * MiB, 10 * MiB},
                                 {BTRFS_BLOCK_GROUP_METADATA | BTRFS_BLOCK_GROUP_RAID1C4, 32 * MiB, MiB}},
       30 * MiB + 128 * MiB},
      {"empty report", {}, 0},
  };
  for (const auto& entry : cases) EXPECT_EQ(spaceNeeded(entry.groups), entry.needed) << entry.what;
}
