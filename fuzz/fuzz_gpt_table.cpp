// The user route reads the partition table of an image the user owns and
// sets a loop up over the range it names. gpt::read must answer every input
// with a table whose partitions lie inside the disk's usable sectors, or
// with none; a crash, a hang or a range past the disk is a fault.
//
// Input: two bytes of disk size in MiB (little-endian, at least 1), then the
// primary area, then the backup area; what is missing reads as zeros.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DiskImageCore/bundle/GptTable.hpp"

using namespace kavri::diskimage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t mib = std::max<std::uint64_t>(1, data[0] | (std::uint64_t{data[1]} << 8));
  const std::uint64_t disk = mib * 1048576;
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> primary(gpt::kPrimaryBytes), backup(gpt::kBackupBytes);
  const std::size_t first = std::min<std::size_t>(size, primary.size());
  std::memcpy(primary.data(), data, first);
  std::memcpy(backup.data(), data + first, std::min<std::size_t>(size - first, backup.size()));

  const auto table = gpt::read(primary, backup, disk);
  if (!table) return 0;
  for (const auto& p : table->partitions) {
    if (p.firstSector > p.lastSector || p.offsetBytes() < gpt::kPrimaryBytes ||
        p.offsetBytes() + p.sizeBytes() > gpt::backupOffset(disk))
      std::abort();
  }
  // What was read writes back and reads the same.
  if (table->partitions.size() <= gpt::kEntryCount) {
    const auto areas = gpt::write(*table, disk);
    const auto again = gpt::read(areas.primary, areas.backup, disk);
    if (!again || again->partitions.size() != table->partitions.size()) std::abort();
  }
  return 0;
}
