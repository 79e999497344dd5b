// The partition table the tools write into a new image, on either route: one
// partition, the container, from 1 MiB to the last whole MiB a table reserve
// before the end, in the 4096-byte sectors of a loop over the image.
#pragma once

#include <cstdint>
#include <optional>

#include "DiskImageCore/bundle/GptTable.hpp"

namespace kavri::diskimage {

struct ContainerRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// For a disk of diskBytes (a whole number of MiB, at least the minimum
// image size); disk and unique name the table and the partition.
gpt::Table containerTable(std::uint64_t diskBytes, const gpt::Guid& disk, const gpt::Guid& unique);
// The container's byte range; nullopt unless the table holds exactly one
// partition.
std::optional<ContainerRange> containerRangeOf(const gpt::Table& table);

}  // namespace kavri::diskimage
