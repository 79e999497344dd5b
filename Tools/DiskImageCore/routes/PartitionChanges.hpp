// What the kernel must be told so that its partitions of a disk match the
// disk's table: one partition-table request (BLKPG) per change, in the order
// given. No I/O here: the kernel's view comes from sysfs, the table from the
// disk.
#pragma once

#include <cstdint>
#include <vector>

#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/GptTable.hpp"

namespace kavri::diskimage {

struct PartitionChange {
  enum class Kind { remove, resize, add };
  Kind kind = Kind::add;
  int number = 0;
  std::uint64_t start = 0;   // bytes from the start of the disk
  std::uint64_t length = 0;  // bytes

  bool operator==(const PartitionChange&) const = default;
};

// Removals come first, so that a partition added or grown never meets one
// the table no longer has; a partition whose start moved is removed and
// added again, since the kernel can only change its end.
std::vector<PartitionChange> partitionChanges(const std::vector<PartitionInfo>& kernel, const gpt::Table& table);

}  // namespace kavri::diskimage
