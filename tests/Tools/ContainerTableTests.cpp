// The table the tools write in a new image: one container from 1 MiB to the
// last whole MiB at least 1 MiB before the end, in 4096-byte sectors.
#include <gtest/gtest.h>

#include "DiskImageCore/bundle/ContainerTable.hpp"
#include "DiskImageCore/bundle/ImageLayout.hpp"

namespace kavri::diskimage {
namespace {

TEST(ContainerTable, TheContainerLeavesTheFirstAndLastMiBToTheTable) {
  const auto disk = *gpt::parseGuid("5AE37B10-305D-344D-B688-20C66D479BBD");
  const auto unique = *gpt::parseGuid("11111111-2222-3333-4444-555555555555");
  for (const std::uint64_t mib : {128u, 129u, 1000u, 1024u, 65536u}) {
    const std::uint64_t bytes = mib * kMiB;
    const auto table = containerTable(bytes, disk, unique);
    ASSERT_EQ(table.partitions.size(), 1u);
    const auto& p = table.partitions[0];
    EXPECT_EQ(p.type, *gpt::parseGuid(kLinuxDataType));
    EXPECT_EQ(p.offsetBytes(), kMiB);
    // The end: whole MiB, at least 1 MiB before the disk's end, and no
    // whole MiB more would fit.
    const auto end = p.offsetBytes() + p.sizeBytes();
    EXPECT_EQ(end % kMiB, 0u) << mib << " MiB";
    EXPECT_LE(end, bytes - kMiB) << mib << " MiB";
    EXPECT_GT(end + kMiB, bytes - kMiB) << mib << " MiB";
    // The writer accepts it: it fits the disk's usable sectors.
    EXPECT_NO_THROW(gpt::write(table, bytes)) << mib << " MiB";
  }
}

}  // namespace
}  // namespace kavri::diskimage
