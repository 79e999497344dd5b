// The GPT of an image, read and written in memory with 4096-byte sectors, so
// that a loop device can be set up over the container partition's bytes
// alone, or the kernel told the partitions of a whole-disk loop device. No
// I/O here: callers hand in and write out the bytes of the table's two areas.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavri::diskimage::gpt {

inline constexpr std::uint32_t kSectorSize = 4096;
inline constexpr std::uint32_t kEntryCount = 128;
inline constexpr std::uint32_t kEntrySize = 128;
// The protective MBR, the header and the entry array at the start.
inline constexpr std::uint64_t kPrimaryBytes = 2 * kSectorSize + kEntryCount * kEntrySize;
// The entry array and the backup header at the end.
inline constexpr std::uint64_t kBackupBytes = kSectorSize + kEntryCount * kEntrySize;

using Guid = std::array<std::uint8_t, 16>;

// "0FC63DAF-8483-4772-8E79-3D69D8477DE4" in the table's mixed-endian layout;
// nullopt when the text is not a GUID.
std::optional<Guid> parseGuid(const std::string& text);
std::string guidText(const Guid& guid);

struct Partition {
  Guid type{};
  Guid unique{};
  std::uint64_t firstSector = 0;
  std::uint64_t lastSector = 0;  // inclusive, as the table stores it
  // Its place in the entry array from 1, which is the number the kernel
  // gives its partition; read fills it in, write places entries in order.
  std::uint32_t number = 0;

  std::uint64_t offsetBytes() const { return firstSector * kSectorSize; }
  std::uint64_t sizeBytes() const { return (lastSector - firstSector + 1) * kSectorSize; }
};

struct Table {
  Guid disk{};
  std::vector<Partition> partitions;  // the used entries, in entry order
};

// Where the two areas lie on a disk of diskBytes (a whole number of sectors).
std::uint64_t backupOffset(std::uint64_t diskBytes);

// The bytes of both areas for a disk of diskBytes. Throws a usage error for
// a disk too small, more than kEntryCount partitions, or a partition outside
// the usable sectors or overlapping another.
struct Areas {
  std::vector<std::uint8_t> primary;  // written at offset 0
  std::vector<std::uint8_t> backup;   // written at backupOffset(diskBytes)
};
Areas write(const Table& table, std::uint64_t diskBytes);

// The table from the primary area, else from the backup when the primary's
// checksums fail; nullopt when neither is a valid table for this disk.
std::optional<Table> read(std::span<const std::uint8_t> primary, std::span<const std::uint8_t> backup,
                          std::uint64_t diskBytes);

}  // namespace kavri::diskimage::gpt
