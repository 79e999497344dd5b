// The requests that bring the kernel's partitions of a loop device in line
// with its table, in bytes from 4096-byte sectors, for the states an attach,
// a new image and a container resize leave behind.
#include <gtest/gtest.h>

#include "DiskImageCore/routes/PartitionChanges.hpp"

namespace kavri::diskimage {
namespace {

using Kind = PartitionChange::Kind;
constexpr std::uint64_t kMiB = 1048576;

gpt::Partition entry(std::uint32_t number, std::uint64_t firstSector, std::uint64_t lastSector) {
  gpt::Partition p;
  p.type = *gpt::parseGuid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  p.number = number;
  p.firstSector = firstSector;
  p.lastSector = lastSector;
  return p;
}

PartitionInfo known(int number, std::uint64_t start, std::uint64_t size) {
  return PartitionInfo{number, "loop7p" + std::to_string(number), start, size};
}

struct Case {
  const char* name;
  std::vector<PartitionInfo> kernel;
  std::vector<gpt::Partition> table;
  std::vector<PartitionChange> expected;
};

TEST(PartitionChanges, BringTheKernelInLineWithTheTable) {
  // The container of a 128 MiB image: sectors 256 to 32255 of 4096 bytes.
  const auto container = entry(1, 256, 32255);
  const std::vector<Case> cases{
      {"a new table the kernel has not seen", {}, {container}, {{Kind::add, 1, kMiB, 125 * kMiB}}},
      {"an attach the kernel scanned already", {known(1, kMiB, 125 * kMiB)}, {container}, {}},
      {"a container shrunk to 64 MiB", {known(1, kMiB, 125 * kMiB)}, {entry(1, 256, 16639)},
       {{Kind::resize, 1, kMiB, 64 * kMiB}}},
      {"a container grown", {known(1, kMiB, 64 * kMiB)}, {container}, {{Kind::resize, 1, kMiB, 125 * kMiB}}},
      {"a partition the table dropped", {known(1, kMiB, 125 * kMiB), known(2, 126 * kMiB, kMiB)}, {container},
       {{Kind::remove, 2, 126 * kMiB, kMiB}}},
      {"a start that moved", {known(1, 2 * kMiB, 124 * kMiB)}, {container},
       {{Kind::remove, 1, 2 * kMiB, 124 * kMiB}, {Kind::add, 1, kMiB, 125 * kMiB}}},
      {"an entry past an empty one", {}, {entry(2, 256, 32255)}, {{Kind::add, 2, kMiB, 125 * kMiB}}},
      {"removal before the growth into its room",
       {known(1, kMiB, 64 * kMiB), known(2, 65 * kMiB, 61 * kMiB)},
       {container},
       {{Kind::remove, 2, 65 * kMiB, 61 * kMiB}, {Kind::resize, 1, kMiB, 125 * kMiB}}},
  };
  for (const auto& c : cases) {
    gpt::Table table;
    table.partitions = c.table;
    EXPECT_EQ(partitionChanges(c.kernel, table), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kavri::diskimage
