/*
 * Turns a Table into the bytes of its two areas and back. write checks the partitions, builds one
 * entry array, copies it to both areas and gives each area its own header. read tries the primary
 * area and falls back to the backup, and readCopy checks signature, checksums and ranges before it
 * takes an entry. Both directions start from geometryOf, so the sector limits that write enforces
 * also bind what read accepts. Nothing is kept between calls.
 */
#include "DiskImageCore/bundle/GptTable.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage::gpt {

namespace {

constexpr std::uint32_t kHeaderSize = 92;
// 128 entries of 128 bytes are 16384 bytes, which fill 4 sectors of 4096.
constexpr std::uint64_t kEntrySectors = std::uint64_t{kEntryCount} * kEntrySize / kSectorSize;
constexpr char kSignature[] = "EFI PART";

std::uint32_t crc(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(length)));
}

// Stores an integer little-endian whatever the host's byte order, as GPT fields are laid out; get
// is its inverse.
template <class T>
void put(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  return value;
}

// Sector numbers, not counts: the usable range includes both its ends, and lastSector is where the
// backup header lies.
struct Geometry {
  std::uint64_t lastSector;
  std::uint64_t firstUsable;
  std::uint64_t lastUsable;
};

std::optional<Geometry> geometryOf(std::uint64_t diskBytes) {
  if (diskBytes % kSectorSize != 0) return std::nullopt;
  const std::uint64_t sectors = diskBytes / kSectorSize;
  // Both areas and at least one usable sector between them.
  if (sectors < 3 + 2 * kEntrySectors + 1) return std::nullopt;
  // A 1 MiB disk has 256 sectors: lastSector is 255, firstUsable 6 and lastUsable 250, with the
  // backup entries in 251 to 254. The smallest disk let through has 12 sectors, where both usable
  // bounds are 6.
  return Geometry{sectors - 1, 2 + kEntrySectors, sectors - 2 - kEntrySectors};
}

// An entry's slot is its position in table.partitions, and Partition::number is not consulted:
// partitions read from slots 1 and 3 are written to slots 1 and 2. Bytes this leaves alone stay
// zero, because write hands in a zeroed buffer.
void writeEntries(const Table& table, std::uint8_t* entries) {
  for (std::size_t i = 0; i < table.partitions.size(); ++i) {
    const Partition& p = table.partitions[i];
    std::uint8_t* entry = entries + i * kEntrySize;
    std::memcpy(entry, p.type.data(), 16);
    std::memcpy(entry + 16, p.unique.data(), 16);
    put<std::uint64_t>(entry + 32, p.firstSector);
    put<std::uint64_t>(entry + 40, p.lastSector);
  }
}

// self is the sector this header is stored in and other the sector of its twin, so the two copies
// differ in these, in entriesSector and therefore in their checksums.
void writeHeader(std::uint8_t* header, const Table& table, std::uint64_t self, std::uint64_t other,
                 std::uint64_t entriesSector, const Geometry& g, std::uint32_t entriesCrc) {
  std::memcpy(header, kSignature, 8);
  put<std::uint32_t>(header + 8, 0x00010000);
  put<std::uint32_t>(header + 12, kHeaderSize);
  put<std::uint64_t>(header + 24, self);
  put<std::uint64_t>(header + 32, other);
  put<std::uint64_t>(header + 40, g.firstUsable);
  put<std::uint64_t>(header + 48, g.lastUsable);
  std::memcpy(header + 56, table.disk.data(), 16);
  put<std::uint64_t>(header + 72, entriesSector);
  put<std::uint32_t>(header + 80, kEntryCount);
  put<std::uint32_t>(header + 84, kEntrySize);
  put<std::uint32_t>(header + 88, entriesCrc);
  // Must come last: the checksum covers all 92 bytes with its own field counted as zero, which
  // holds because the buffer starts zeroed and nothing above writes offset 16.
  put<std::uint32_t>(header + 16, crc(header, kHeaderSize));
}

// The table of one header whose sector is expected at `self`, with `area`
// holding the disk's bytes from areaOffset on.
std::optional<Table> readCopy(std::span<const std::uint8_t> area, std::uint64_t areaOffset, std::uint64_t self,
                              const Geometry& g) {
  const std::uint64_t headerAt = self * kSectorSize;
  // For the backup the area starts 20480 bytes before the disk's end and the header lies 16384
  // bytes into it, so its 4096 bytes just fit. An empty area fails here.
  if (headerAt < areaOffset || headerAt - areaOffset + kSectorSize > area.size()) return std::nullopt;
  const std::uint8_t* header = area.data() + (headerAt - areaOffset);
  if (std::memcmp(header, kSignature, 8) != 0) return std::nullopt;
  const auto headerSize = get<std::uint32_t>(header + 12);
  if (headerSize < kHeaderSize || headerSize > kSectorSize) return std::nullopt;
  // The checksum was taken with its own field zero, so it is recomputed over a copy with that
  // field cleared; the caller's bytes are read-only.
  std::vector<std::uint8_t> copy(header, header + headerSize);
  put<std::uint32_t>(copy.data() + 16, 0);
  if (crc(copy.data(), copy.size()) != get<std::uint32_t>(header + 16)) return std::nullopt;
  // A header must name the sector it was read from, so an intact one lying in the wrong place is
  // refused.
  if (get<std::uint64_t>(header + 24) != self) return std::nullopt;
  const auto firstUsable = get<std::uint64_t>(header + 40);
  const auto lastUsable = get<std::uint64_t>(header + 48);
  if (firstUsable > lastUsable || lastUsable > g.lastSector) return std::nullopt;

  const auto entriesSector = get<std::uint64_t>(header + 72);
  const auto count = get<std::uint32_t>(header + 80);
  const auto entrySize = get<std::uint32_t>(header + 84);
  // Entries larger than 128 bytes are accepted, since only their first 48 bytes are used. The
  // limit on count keeps the 64-bit product below far from overflow.
  if (entrySize < kEntrySize || entrySize % 8 != 0 || count > 65536) return std::nullopt;
  const std::uint64_t entriesBytes = std::uint64_t{count} * entrySize;
  // Checked before the multiplication, so that the byte offset cannot wrap and slip past the
  // bounds check.
  if (entriesSector > g.lastSector) return std::nullopt;
  const std::uint64_t entriesAt = entriesSector * kSectorSize;
  if (entriesAt < areaOffset || entriesAt - areaOffset + entriesBytes > area.size()) return std::nullopt;
  const std::uint8_t* entries = area.data() + (entriesAt - areaOffset);
  if (crc(entries, entriesBytes) != get<std::uint32_t>(header + 88)) return std::nullopt;

  Table table;
  std::memcpy(table.disk.data(), header + 56, 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = entries + std::uint64_t{i} * entrySize;
    Partition p;
    std::memcpy(p.type.data(), entry, 16);
    // An all-zero type marks an unused slot. It is skipped but still counted, so number stays the
    // slot's place in the array.
    if (p.type == Guid{}) continue;
    std::memcpy(p.unique.data(), entry + 16, 16);
    p.firstSector = get<std::uint64_t>(entry + 32);
    p.lastSector = get<std::uint64_t>(entry + 40);
    p.number = i + 1;
    // Within what the header says is usable, and never over either copy of
    // the table, whatever the header says: a loop is set up over this range.
    if (p.firstSector > p.lastSector || p.firstSector < std::max(firstUsable, g.firstUsable) ||
        p.lastSector > std::min(lastUsable, g.lastUsable))
      return std::nullopt;
    table.partitions.push_back(p);
  }
  // The list may be empty: a table without used entries is still valid.
  return table;
}

}  // namespace

// Takes exactly 36 characters, hex digits of either case with dashes at 8, 13, 18 and 23; braces
// or spaces make it fail.
std::optional<Guid> parseGuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> plain{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const char c = text[i];
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) return std::nullopt;
    // at counts hex digits, and an even one is the high half of its byte: the leading "0F" gives
    // plain[0] = 0x0F.
    plain[at / 2] = static_cast<std::uint8_t>(plain[at / 2] | (nibble << (at % 2 == 0 ? 4 : 0)));
    ++at;
  }
  // The first three fields are stored little-endian.
  Guid guid = plain;
  // 0FC63DAF becomes the bytes AF 3D C6 0F. The last eight bytes keep their text order.
  std::reverse(guid.begin(), guid.begin() + 4);
  std::reverse(guid.begin() + 4, guid.begin() + 6);
  std::reverse(guid.begin() + 6, guid.begin() + 8);
  return guid;
}

// Reversing the same three fields again undoes parseGuid; the text comes out in upper case.
std::string guidText(const Guid& guid) {
  Guid plain = guid;
  std::reverse(plain.begin(), plain.begin() + 4);
  std::reverse(plain.begin() + 4, plain.begin() + 6);
  std::reverse(plain.begin() + 6, plain.begin() + 8);
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(hex, sizeof hex, "%02X", plain[i]);
    text += hex;
  }
  return text;
}

// diskBytes must be at least kBackupBytes or the subtraction wraps; readGptFrom and read check the
// size before they call this.
std::uint64_t backupOffset(std::uint64_t diskBytes) { return diskBytes - kBackupBytes; }

Areas write(const Table& table, std::uint64_t diskBytes) {
  const auto g = geometryOf(diskBytes);
  if (!g) throw DiskImageError(ErrorKind::usage, "the disk is too small for a partition table");
  if (table.partitions.size() > kEntryCount) throw DiskImageError(ErrorKind::usage, "too many partitions");
  // The sorted pointers serve the overlap check alone. The table keeps its own order, since that
  // decides the entry slots.
  std::vector<const Partition*> sorted;
  for (const Partition& p : table.partitions) {
    if (p.type == Guid{} || p.firstSector > p.lastSector || p.firstSector < g->firstUsable ||
        p.lastSector > g->lastUsable) {
      throw DiskImageError(ErrorKind::usage, "a partition lies outside the disk's usable sectors");
    }
    sorted.push_back(&p);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->firstSector < b->firstSector; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // lastSector is inclusive, so after a partition ending at sector 300 the next may start at
    // 301. Once sorted, comparing neighbours is enough.
    if (sorted[i]->firstSector <= sorted[i - 1]->lastSector) {
      throw DiskImageError(ErrorKind::usage, "two partitions overlap");
    }
  }

  Areas areas{std::vector<std::uint8_t>(kPrimaryBytes), std::vector<std::uint8_t>(kBackupBytes)};
  // The protective MBR: one partition of type 0xEE over the whole disk, so
  // that tools without GPT support leave it alone.
  std::uint8_t* mbr = areas.primary.data();
  std::uint8_t* record = mbr + 446;
  record[1] = 0x00;
  record[2] = 0x02;
  record[3] = 0x00;
  record[4] = 0xEE;
  record[5] = record[6] = record[7] = 0xFF;
  put<std::uint32_t>(record + 8, 1);
  // The record starts at sector 1, so its length is the sector count less one, which equals
  // lastSector. The field has 32 bits, so larger disks get the greatest value it can hold.
  put<std::uint32_t>(record + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(g->lastSector, 0xFFFFFFFF)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  std::uint8_t* primaryEntries = areas.primary.data() + 2 * kSectorSize;
  writeEntries(table, primaryEntries);
  // Covers all 128 slots, used or not, because readCopy sums count * entrySize bytes.
  const std::uint32_t entriesCrc = crc(primaryEntries, std::size_t{kEntryCount} * kEntrySize);
  std::memcpy(areas.backup.data(), primaryEntries, std::size_t{kEntryCount} * kEntrySize);

  writeHeader(areas.primary.data() + kSectorSize, table, 1, g->lastSector, 2, *g, entriesCrc);
  // In the backup area the entries come first and the header last. On a 256-sector disk they start
  // at sector 251 and the header is in 255.
  writeHeader(areas.backup.data() + kEntryCount * kEntrySize, table, g->lastSector, 1, g->lastSector - kEntrySectors,
              *g, entriesCrc);
  return areas;
}

std::optional<Table> read(std::span<const std::uint8_t> primary, std::span<const std::uint8_t> backup,
                          std::uint64_t diskBytes) {
  const auto g = geometryOf(diskBytes);
  if (!g) return std::nullopt;
  // A valid primary wins without a look at the backup, even if the two differ.
  if (auto table = readCopy(primary, 0, 1, *g)) return table;
  return readCopy(backup, backupOffset(diskBytes), g->lastSector, *g);
}

}  // namespace kavri::diskimage::gpt
