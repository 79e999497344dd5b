/*
 * Builds the one-partition table of a new image and reads the container's byte range back out of
 * such a table.
 */
#include "DiskImageCore/bundle/ContainerTable.hpp"

#include "DiskImageCore/bundle/ImageLayout.hpp"

namespace kavri::diskimage {

gpt::Table containerTable(std::uint64_t diskBytes, const gpt::Guid& disk, const gpt::Guid& unique) {
  gpt::Table table;
  table.disk = disk;
  gpt::Partition container;
  container.type = *gpt::parseGuid(kLinuxDataType);
  container.unique = unique;
  container.firstSector = kTableReserve / gpt::kSectorSize;
  // The last sector is inclusive, hence the minus 1: on a 128 MiB disk the container ends at 127
  // MiB, so this is sector 32511.
  container.lastSector = (diskBytes - kTableReserve) / kMiB * kMiB / gpt::kSectorSize - 1;
  table.partitions.push_back(container);
  return table;
}

std::optional<ContainerRange> containerRangeOf(const gpt::Table& table) {
  if (table.partitions.size() != 1) return std::nullopt;
  return ContainerRange{table.partitions[0].offsetBytes(), table.partitions[0].sizeBytes()};
}

}  // namespace kavri::diskimage
