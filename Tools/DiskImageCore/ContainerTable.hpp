// The image's partition table as the user route writes it itself: one
// partition, the container, from 1 MiB to the last whole MiB a table
// reserve before the end: the layout the partitioning script gives on a
// loop device with 4096-byte sectors.
#pragma once

#include <cstdint>

#include "DiskImageCore/GptTable.hpp"

namespace kavri::diskimage {

// For a disk of diskBytes (a whole number of MiB, at least the minimum
// image size); disk and unique name the table and the partition.
gpt::Table containerTable(std::uint64_t diskBytes, const gpt::Guid& disk, const gpt::Guid& unique);

}  // namespace kavri::diskimage
