// The table the user route writes in the image names the same container as
// the partitioning script does on a loop device with 4096-byte sectors.
#include <gtest/gtest.h>

#include "DiskImageCore/ContainerTable.hpp"
#include "DiskImageCore/CreateImage.hpp"

namespace kavri::diskimage {
namespace {

TEST(ContainerTable, TheContainerLiesWhereThePartitioningScriptPutsIt) {
  const auto disk = *gpt::parseGuid("5AE37B10-305D-344D-B688-20C66D479BBD");
  const auto unique = *gpt::parseGuid("11111111-2222-3333-4444-555555555555");
  for (const std::uint64_t mib : {128u, 129u, 1000u, 1024u, 65536u}) {
    const std::uint64_t bytes = mib * kMiB;
    const auto table = containerTable(bytes, disk, unique);
    ASSERT_EQ(table.partitions.size(), 1u);
    const auto& p = table.partitions[0];
    const std::string line = "start=" + std::to_string(p.firstSector) +
                             ", size=" + std::to_string(p.lastSector - p.firstSector + 1) +
                             ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
    EXPECT_NE(partitionScript(bytes, gpt::kSectorSize).find(line), std::string::npos) << mib << " MiB";
    EXPECT_EQ(p.offsetBytes(), kMiB);
    EXPECT_LE(p.offsetBytes() + p.sizeBytes(), bytes - kMiB);
    // The writer accepts it: it fits the disk's usable sectors.
    EXPECT_NO_THROW(gpt::write(table, bytes)) << mib << " MiB";
  }
}

}  // namespace
}  // namespace kavri::diskimage
