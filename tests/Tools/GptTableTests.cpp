// The user-space GPT with 4096-byte sectors: round trips, the backup copy
// taking over from a damaged primary, refusals, and agreement with fdisk
// (which reads and writes the same layout in a plain file with -b 4096).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <zlib.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/GptTable.hpp"
#include "Tools/ToolTestSupport.hpp"

namespace kavri::diskimage {
namespace {

using gpt::Guid;
using gpt::kSectorSize;

constexpr std::uint64_t kMiB = 1048576;
// 32768 sectors of 4096 bytes, numbered 0 to 32767; the sector numbers in the tests below are
// counted against this.
constexpr std::uint64_t kDisk = 128 * kMiB;
const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// The table most tests start from: one partition that leaves 1 MiB free at both ends. On kDisk it
// covers sectors 256 to 32511. The GUIDs are fixed so that a table read back can be compared with
// a second one built here.
gpt::Table oneContainer(std::uint64_t disk) {
  gpt::Table table;
  table.disk = *gpt::parseGuid("5AE37B10-305D-344D-B688-20C66D479BBD");
  gpt::Partition p;
  p.type = *gpt::parseGuid(kLinuxData);
  p.unique = *gpt::parseGuid("11111111-2222-3333-4444-555555555555");
  p.firstSector = kMiB / kSectorSize;
  // lastSector is inclusive, hence the - 1: 127 MiB / 4096 is 32512, the first sector after the
  // partition, so the last one inside is 32511.
  p.lastSector = (disk - kMiB) / kSectorSize - 1;
  table.partitions.push_back(p);
  return table;
}

// Partitions are compared by position, so the same ones in another order count as different. The
// entry number is left out of the comparison: oneContainer does not set it, while a table that was
// read carries it.
bool same(const gpt::Table& a, const gpt::Table& b) {
  if (a.disk != b.disk || a.partitions.size() != b.partitions.size()) return false;
  for (std::size_t i = 0; i < a.partitions.size(); ++i) {
    const auto& x = a.partitions[i];
    const auto& y = b.partitions[i];
    if (x.type != y.type || x.unique != y.unique || x.firstSector != y.firstSector || x.lastSector != y.lastSector)
      return false;
  }
  return true;
}

TEST(GptTable, GuidsReadAndPrintInTheTablesMixedEndianLayout) {
  const auto guid = gpt::parseGuid(kLinuxData);
  ASSERT_TRUE(guid);
  // The first three groups are stored with their bytes reversed, so 0FC63DAF becomes AF 3D C6 0F
  // and 8483 becomes 83 84. The last two groups, 8E79 and 3D69D8477DE4, keep the order in which
  // they are printed.
  const Guid stored{0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  EXPECT_EQ(*guid, stored);
  EXPECT_EQ(gpt::guidText(*guid), kLinuxData);
  EXPECT_EQ(gpt::parseGuid("0fc63daf-8483-4772-8e79-3d69d8477de4"), guid);
  // Empty, one digit short, a wrong separator at the right length, and a last character that is
  // not a hex digit.
  for (const char* bad : {"", "0FC63DAF-8483-4772-8E79-3D69D8477DE", "0FC63DAF+8483-4772-8E79-3D69D8477DE4",
                          "0FC63DAF-8483-4772-8E79-3D69D8477DEG"}) {
    EXPECT_FALSE(gpt::parseGuid(bad)) << bad;
  }
}

TEST(GptTable, TheContainerReadsBackWithItsByteRange) {
  const auto areas = gpt::write(oneContainer(kDisk), kDisk);
  ASSERT_EQ(areas.primary.size(), gpt::kPrimaryBytes);
  ASSERT_EQ(areas.backup.size(), gpt::kBackupBytes);
  const auto table = gpt::read(areas.primary, areas.backup, kDisk);
  ASSERT_TRUE(table);
  EXPECT_TRUE(same(*table, oneContainer(kDisk)));
  ASSERT_EQ(table->partitions.size(), 1u);
  EXPECT_EQ(table->partitions[0].offsetBytes(), kMiB);
  // 128 MiB less 1 MiB at each end, so 126 MiB.
  EXPECT_EQ(table->partitions[0].sizeBytes(), kDisk - 2 * kMiB);
  EXPECT_EQ(gpt::backupOffset(kDisk), kDisk - gpt::kBackupBytes);
}

// Which copy a reader must end up with after damage to the areas.
TEST(GptTable, DamageToOneCopyFallsBackToTheOtherAndToBothReadsAsNoTable) {
  enum class Expect { table, none };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)> damage;
    Expect expect;
  };
  // Sector 0 holds the protective MBR, so the primary header starts one sector in and its entries
  // follow in sector 2. The backup area is the other way round: entries first, the header in its
  // last sector. That is why b[33] and p[entries + 33] are the same byte of the same entry.
  const std::size_t header = kSectorSize;  // in the primary area
  const std::size_t entries = 2 * kSectorSize;
  const std::size_t backupHeader = gpt::kBackupBytes - kSectorSize;
  // A flipped bit in the signature spoils the header directly. The flips at header + 40 and
  // entries + 33 leave plausible values behind and are caught by the checksums: one covers the
  // header, the other, stored in the header, covers the entries. No table is expected only when
  // both copies are hit.
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, Expect::table},
      {"primary signature", [&](auto& p, auto&) { p[header] ^= 1; }, Expect::table},
      {"primary header checksum", [&](auto& p, auto&) { p[header + 40] ^= 1; }, Expect::table},
      {"primary entries", [&](auto& p, auto&) { p[entries + 33] ^= 1; }, Expect::table},
      {"primary zeroed", [](auto& p, auto&) { std::fill(p.begin(), p.end(), 0); }, Expect::table},
      {"backup only", [&](auto&, auto& b) { b[backupHeader] ^= 1; }, Expect::table},
      {"both headers", [&](auto& p, auto& b) { p[header] ^= 1; b[backupHeader] ^= 1; }, Expect::none},
      {"both entry arrays", [&](auto& p, auto& b) { p[entries + 33] ^= 1; b[33] ^= 1; }, Expect::none},
  };
  for (const auto& c : cases) {
    // Built anew for each case because the damage is done in place.
    auto areas = gpt::write(oneContainer(kDisk), kDisk);
    c.damage(areas.primary, areas.backup);
    const auto table = gpt::read(areas.primary, areas.backup, kDisk);
    if (c.expect == Expect::none) {
      EXPECT_FALSE(table) << c.name;
    } else {
      ASSERT_TRUE(table) << c.name;
      EXPECT_TRUE(same(*table, oneContainer(kDisk))) << c.name;
    }
  }
}

// Sets a primary header's first usable sector and the first partition's
// first sector, and signs both checksums again, as a crafted image would.
void craftPrimary(std::vector<std::uint8_t>& primary, std::uint64_t firstUsable, std::uint64_t firstSector) {
  // The offsets below are those of the GPT layout. In the header, 16 is its own checksum, 40 the
  // first usable sector and 88 the checksum of the entries; in an entry, 32 is the first sector.
  std::uint8_t* header = primary.data() + kSectorSize;
  std::uint8_t* entries = primary.data() + 2 * kSectorSize;
  // GPT stores its numbers with the lowest byte first. Shifting them out byte by byte gives that
  // order whatever the machine's own is.
  const auto put64 = [](std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const auto put32 = [](std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put64(header + 40, firstUsable);
  put64(entries + 32, firstSector);
  // The entries' checksum has to come first, because it lies inside the 92 header bytes that the
  // header's checksum covers. Signed the other way round, the header would no longer match and the
  // read would fail for the wrong reason.
  put32(header + 88, static_cast<std::uint32_t>(::crc32(0L, entries, gpt::kEntryCount * gpt::kEntrySize)));
  // The header's checksum is defined with its own field taken as zero, so the old value must be
  // cleared before the sum is made.
  put32(header + 16, 0);
  put32(header + 16, static_cast<std::uint32_t>(::crc32(0L, header, 92)));
}

TEST(GptTable, APartitionOverTheTableItselfIsRefusedWhateverTheHeaderSays) {
  struct Case {
    std::uint64_t firstUsable;
    std::uint64_t firstSector;
    bool read;
  };
  // The entry array fills sectors 2 to 5, so 6 is the first sector free for a partition. The cases
  // {0, 0} and {2, 2} have a header that agrees with its entry, so comparing the two is not enough
  // to refuse them. In {6, 5} the header is right and the entry lies before its limit.
  const Case cases[] = {
      {6, 256, true},   // as written, re-signed: the crafting itself is sound
      {6, 6, true},     // the first usable sector
      {0, 0, false},    // over the protective MBR and the header
      {2, 2, false},    // over the entry array
      {6, 5, false},    // one sector before what is usable
  };
  for (const auto& c : cases) {
    auto areas = gpt::write(oneContainer(kDisk), kDisk);
    craftPrimary(areas.primary, c.firstUsable, c.firstSector);
    // A zeroed backup makes the primary decide alone. With the intact backup, a refused primary
    // would be replaced by it and the table would still be read.
    const std::vector<std::uint8_t> noBackup(gpt::kBackupBytes);
    const auto table = gpt::read(areas.primary, noBackup, kDisk);
    EXPECT_EQ(table.has_value(), c.read) << c.firstUsable << " " << c.firstSector;
    if (table) {
      EXPECT_EQ(table->partitions.at(0).firstSector, c.firstSector);
    }
  }
}

TEST(GptTable, ATableReadAgainstAnotherDiskSizeIsRefused) {
  const auto areas = gpt::write(oneContainer(kDisk), kDisk);
  // A grown file: the primary still names a partition that fits, and says
  // where its backup was; a shrunk one cuts the partition off.
  EXPECT_TRUE(gpt::read(areas.primary, areas.backup, kDisk + kMiB));
  // 126 MiB is 32256 sectors, numbered up to 32255, while the partition ends at 32511.
  EXPECT_FALSE(gpt::read(areas.primary, areas.backup, kDisk - 2 * kMiB));
  // Without the primary, the backup is looked for at the end of the disk
  // the caller names: it is not there for another size.
  auto noPrimary = areas.primary;
  std::fill(noPrimary.begin(), noPrimary.end(), 0);
  EXPECT_FALSE(gpt::read(noPrimary, areas.backup, kDisk + kMiB));
  // One byte more is no longer a whole number of sectors, which is refused although both copies
  // are intact.
  EXPECT_FALSE(gpt::read(areas.primary, areas.backup, kDisk + 1));
}

TEST(GptTable, WritingRefusesTablesThatDoNotFitTheDisk) {
  struct Case {
    const char* name;
    std::function<void(gpt::Table&)> change;
    std::uint64_t disk;
  };
  // In numbers for kDisk: sector 5 is the last of the primary area, and 32768 - 5 = 32763 is the
  // first of the five backup sectors. The small disk fails without any partition, so its size
  // alone is the reason: the two areas need 6 + 5 = 11 sectors and it has 10.
  const std::vector<Case> cases = {
      {"first sector inside the primary area", [](auto& t) { t.partitions[0].firstSector = 5; }, kDisk},
      {"last sector inside the backup area",
       [](auto& t) { t.partitions[0].lastSector = kDisk / kSectorSize - 5; }, kDisk},
      {"ends before it starts", [](auto& t) { t.partitions[0].lastSector = t.partitions[0].firstSector - 1; }, kDisk},
      {"no type", [](auto& t) { t.partitions[0].type = Guid{}; }, kDisk},
      {"overlap", [](auto& t) { t.partitions.push_back(t.partitions[0]); }, kDisk},
      {"disk not whole sectors", [](auto&) {}, kDisk + 512},
      {"disk too small", [](auto& t) { t.partitions.clear(); }, 10 * kSectorSize},
  };
  for (const auto& c : cases) {
    // A new table for each case, so one change never hides behind another.
    auto table = oneContainer(kDisk);
    c.change(table);
    EXPECT_THROW(gpt::write(table, c.disk), DiskImageError) << c.name;
  }
}

// --- Agreement with fdisk, on a sparse file ---

class GptWithFdisk : public ::testing::Test {
 protected:
  // Leaves an image of zeros without a table, unlike a fixture that writes one: the tests decide
  // whether fdisk or gpt::write puts it there.
  void SetUp() override {
    image_ = dir_ / "disk.img";
    const int fd = ::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDisk)), 0);
    ::close(fd);
  }
  std::vector<std::uint8_t> bytesAt(std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> out(length);
    const int fd = ::open(image_.c_str(), O_RDONLY);
    // A short read counts as a failure too, since the rest of the buffer would be zeros that look
    // like contents of the image.
    EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return out;
  }
  // Opens the file without O_TRUNC, so writing one area leaves the other and the length as they
  // are.
  void writeAt(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(image_.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  CommandResult fdisk(const std::vector<std::string>& extra, const std::string& input = {}) {
    // A plain file has no sector size of its own and fdisk would count in 512-byte sectors, so it
    // is told 4096. The extra options go before the image path.
    std::vector<std::string> args{"-b", "4096"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image_.string());
    // Owns the input while the command runs, since the span passed on only points into it.
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    return runCommand(systemTool("fdisk"), args, std::span<const std::uint8_t>(bytes));
  }
  test::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(GptWithFdisk, ATableFdiskWroteReadsAsTheSameRange) {
  // The answers fdisk asks for, one a line: g makes a new GPT, n a partition with number 1, first
  // sector 256 and last sector 32511, and w writes it all. No type is chosen, so the partition
  // gets fdisk's default, the Linux data type checked at the end.
  ASSERT_TRUE(fdisk({}, "g\nn\n1\n256\n32511\nw\n").ok());
  const auto table = gpt::read(bytesAt(0, gpt::kPrimaryBytes),
                               bytesAt(gpt::backupOffset(kDisk), gpt::kBackupBytes), kDisk);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->partitions.size(), 1u);
  EXPECT_EQ(table->partitions[0].firstSector, 256u);
  EXPECT_EQ(table->partitions[0].lastSector, 32511u);
  EXPECT_EQ(gpt::guidText(table->partitions[0].type), kLinuxData);
}

// The kernel numbers a partition by its entry, not by its rank among the
// used ones: a table whose only partition sits in the third entry has a
// partition 3 and no partition 1.
TEST_F(GptWithFdisk, EachPartitionKeepsTheNumberOfItsEntry) {
  // Entry 3 is made first and lies first on the disk, entry 1 comes after it at sector 16384.
  // Entry 2 stays empty.
  ASSERT_TRUE(fdisk({}, "g\nn\n3\n256\n16383\nn\n1\n16384\n32511\nw\n").ok());
  const auto table = gpt::read(bytesAt(0, gpt::kPrimaryBytes),
                               bytesAt(gpt::backupOffset(kDisk), gpt::kBackupBytes), kDisk);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->partitions.size(), 2u);
  // The order is that of the entries, not of the disk: number 1 with the higher start comes first.
  // The unused second entry is skipped without shifting the number of the third.
  EXPECT_EQ(table->partitions[0].number, 1u);
  EXPECT_EQ(table->partitions[0].firstSector, 16384u);
  EXPECT_EQ(table->partitions[1].number, 3u);
  EXPECT_EQ(table->partitions[1].firstSector, 256u);
}

TEST_F(GptWithFdisk, FdiskReadsOurTableWithoutComplaint) {
  const auto areas = gpt::write(oneContainer(kDisk), kDisk);
  // Both copies are needed here, since fdisk also looks at the backup at the end of the image.
  writeAt(0, areas.primary);
  writeAt(gpt::backupOffset(kDisk), areas.backup);
  const auto listed = fdisk({"-l"});
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_NE(listed.out.find("Disklabel type: gpt"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Disk identifier: 5AE37B10-305D-344D-B688-20C66D479BBD"), std::string::npos);
  // 32511 - 256 + 1 = 32256 sectors of 4096 bytes, which is 126 MiB.
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("disk\\.img1 +256 +32511 +32256 +126M Linux filesystem"));
  // fdisk says so when a checksum or the backup is wrong.
  EXPECT_EQ(listed.err.find("corrupt"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.out.find("corrupt"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kavri::diskimage
