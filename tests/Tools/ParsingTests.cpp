/*
 * Checks the functions that turn text or bytes into values: hdiutil command lines and sizes, the
 * kernel's stat, fdinfo and maps text, a Btrfs superblock and the saved attachment record, and
 * also the choice of a mount folder. Inputs are literals or are built in memory, and the question
 * whether a folder is free is passed in as a function, so no real process, device or volume is
 * needed. A bad command line is refused by throwing DiskImageError, whereas the other parsers
 * return an empty result that the caller has to test. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/HdiutilArguments.hpp"
#include "DiskImageCore/attach/MountPointChoice.hpp"
#include "DiskImageCore/common/ProcessInfo.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "DiskImageCore/attach/VolumeHolders.hpp"

using namespace kavri::diskimage;
using Verb = HdiutilCommand::Verb;

TEST(DiskImageHdiutilArguments, TheCallersCommandLinesParse) {
  auto create = parseHdiutil({"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass",
                              "-volname", "KAVRI", "-size", "256000m", "/d/x.kavri/container.sparsebundle"});
  EXPECT_EQ(create.verb, Verb::create);
  EXPECT_EQ(create.sizeBytes, 256000ull << 20);
  EXPECT_EQ(create.volumeName, "KAVRI");
  EXPECT_EQ(create.target, "/d/x.kavri/container.sparsebundle");

  // The arguments arrive already split, so the space in "/m p" needs no quoting. Mounting is on
  // unless -nomount is given, which is why mount is true here without an option asking for it.
  auto attach = parseHdiutil({"attach", "-stdinpass", "-plist", "-noautoopen", "-readonly", "-mountpoint", "/m p", "/i"});
  EXPECT_EQ(attach.verb, Verb::attach);
  EXPECT_TRUE(attach.plist && attach.readOnly && attach.mount);
  EXPECT_EQ(attach.mountPoint, "/m p");
  EXPECT_EQ(attach.target, "/i");

  auto nomount = parseHdiutil({"attach", "-stdinpass", "-plist", "-nomount", "-noverify", "/i"});
  EXPECT_FALSE(nomount.mount);
  EXPECT_FALSE(nomount.mountPoint);

  // Options may also follow the target.
  auto detach = parseHdiutil({"detach", "/dev/loop3", "-force"});
  EXPECT_EQ(detach.verb, Verb::detach);
  EXPECT_TRUE(detach.force);
  EXPECT_EQ(detach.target, "/dev/loop3");

  auto info = parseHdiutil({"info", "-plist"});
  EXPECT_EQ(info.verb, Verb::info);
  EXPECT_TRUE(info.plist);
}

TEST(DiskImageHdiutilArguments, RefusesWhatItCannotDo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"mount", "/i"},
      {"attach", "/i"},  // no -stdinpass: nothing would read the passphrase
      {"attach", "-stdinpass", "-bogus", "/i"},
      {"attach", "-stdinpass", "/i", "/j"},
      {"attach", "-stdinpass", "-mountpoint"},
      {"detach"},
      {"create", "-encryption", "AES-128", "-stdinpass", "-size", "1g", "/i"},
      {"create", "-stdinpass", "-size", "1g", "/i"},  // unencrypted
      {"create", "-encryption", "AES-256", "-fs", "HFS+", "-stdinpass", "-size", "1g", "/i"},
      {"create", "-encryption", "AES-256", "-stdinpass", "-size", "12x", "/i"},
  };
  // EXPECT_THROW sees only the type of the error, not which rule refused, so a new case should
  // hold a single fault. The joined line shows which case failed.
  for (const auto& arguments : cases) {
    std::string line;
    for (const auto& a : arguments) line += a + " ";
    EXPECT_THROW(parseHdiutil(arguments), DiskImageError) << line;
  }
}

// Units are powers of 1024 in either letter case, and a bare number counts bytes: 512k is 512 *
// 1024 = 524288.
TEST(DiskImageHdiutilArguments, SizesAreBinaryMultiples) {
  EXPECT_EQ(parseSize("256000m"), 256000ull << 20);
  EXPECT_EQ(parseSize("1G"), 1ull << 30);
  EXPECT_EQ(parseSize("512k"), 512ull << 10);
  EXPECT_EQ(parseSize("2t"), 2ull << 40);
  EXPECT_EQ(parseSize("4096"), 4096u);
  // Zero, signs, fractions and unknown units are refused. The last value, about 1e20, is above the
  // 64-bit limit of about 1.8e19 and must be refused rather than wrapped to a smaller size.
  for (const char* bad : {"", "m", "0m", "-1m", "1.5g", "12x", "99999999999999999999"}) EXPECT_FALSE(parseSize(bad)) << bad;
}

TEST(DiskImageProcessInfo, StartTimeIsReadPastACommandNameWithSpacesAndParentheses) {
  // The command name here is "a b) c)", so splitting at spaces or at the first parenthesis would
  // shift every later field. Counting has to begin after the last ")": S is then field 3, the
  // parent 1 is field 4 and the start time 987654 is field 22.
  const auto status = parseProcessStat("4242 (a b) c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 13 0 987654 0 0");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, 'S');
  EXPECT_EQ(status->startTime, 987654u);
  EXPECT_EQ(status->parent, 1);
  // A line that ends before the start time gives nothing, not a half-filled status.
  EXPECT_FALSE(parseProcessStat("4242 (x) S 1 2"));
}

TEST(DiskImageVolumeHolders, FdInfoMountIdIsReadFromItsOwnLine) {
  // The key must stand at the start of a line, so not_mnt_id does not count. A last line without a
  // newline is still read, and a key with no number after it gives no id.
  const struct {
    const char* text;
    std::optional<long> mountId;
  } cases[] = {
      {"pos:\t0\nflags:\t0100000\nmnt_id:\t412\nino:\t257\n", 412},
      {"mnt_id:\t29", 29},
      {"pos:\t0\nflags:\t02\n", std::nullopt},
      {"pos:\t0\nmnt_id:\t\n", std::nullopt},
      {"not_mnt_id:\t5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFdInfoMountId(c.text), c.mountId) << c.text;
}

TEST(DiskImageVolumeHolders, MappingsAreMatchedByTheirDevice) {
  const std::string maps =
      "55d0c0a00000-55d0c0a02000 r--p 00000000 fd:01 1835 /usr/bin/sleep\n"
      "7f2b4c000000-7f2b4c010000 r--s 00000000 00:2f 257 /run/media/root/KAVRI/mapped (deleted)\n"
      "7ffd1e5f0000-7ffd1e611000 rw-p 00000000 00:00 0 [stack]\n";
  // The device column is hexadecimal, major before minor, so 00:2f is major 0, minor 47. The case
  // {0x2f, 0} would match if the two were swapped.
  const struct {
    unsigned major;
    unsigned minor;
    bool used;
  } cases[] = {{0, 0x2f, true}, {0xfd, 1, true}, {0, 0x30, false}, {0x2f, 0, false}, {259, 3, false}};
  for (const auto& c : cases) EXPECT_EQ(mapsUseDevice(maps, c.major, c.minor), c.used) << c.major << ":" << c.minor;
  // Numbers may be longer than two digits: 103 in hexadecimal is major 259.
  EXPECT_TRUE(mapsUseDevice("7f0-7f1 r--s 00000000 103:a5 12 /x\n", 0x103, 0xa5));
  // Lines too short to hold a device are skipped, and must not be taken for device 0:0.
  EXPECT_FALSE(mapsUseDevice("garbage\n\n7f0-7f1 r--s\n", 0, 0));
}

TEST(DiskImageMountPointChoice, TakesTheFirstFreeNameAndMakesTheNameSafe) {
  const std::set<std::string> taken = {"/v/KAVRI", "/v/KAVRI 1"};
  // Stands in for a look at the file system: a path is free unless the set names it. KAVRI and
  // KAVRI 1 are both taken, so the search goes on to KAVRI 2.
  const auto isFree = [&](const std::filesystem::path& path) { return taken.count(path.string()) == 0; };
  EXPECT_EQ(chooseMountPoint("/v", "KAVRI", isFree), "/v/KAVRI 2");
  EXPECT_EQ(chooseMountPoint("/v", "Other", isFree), "/v/Other");
  // Each slash becomes an underscore, which keeps the name a single folder directly under /v. A
  // name that is empty or ".." cannot be used as a folder name and is replaced whole.
  EXPECT_EQ(chooseMountPoint("/v", "a/../b", isFree), "/v/a_.._b");
  EXPECT_EQ(chooseMountPoint("/v", "", isFree), "/v/Untitled");
  EXPECT_EQ(chooseMountPoint("/v", "..", isFree), "/v/Untitled");
}

TEST(DiskImageSuperblock, LabelAndIdAreReadFromABtrfsSuperblock) {
  // The offsets count from the start of the superblock, not of the device: the id is at 0x20, the
  // magic at 0x40 and the label at 0x12b. The zero fill also ends the label after its five
  // letters.
  std::vector<std::uint8_t> block(kSuperblockSize, 0);
  for (int i = 0; i < 16; ++i) block[static_cast<std::size_t>(0x20 + i)] = static_cast<std::uint8_t>(0xa0 + i);
  std::memcpy(&block[0x40], "_BHRfS_M", 8);
  std::memcpy(&block[0x12b], "KAVRI", 5);
  const auto facts = parseSuperblock(block);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->label, "KAVRI");
  // The sixteen id bytes are printed in stored order, a0 to af, with no group byte-swapped.
  EXPECT_EQ(facts->fsid, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  // One wrong byte in the magic is enough for the block to be refused.
  block[0x40] = 0;
  EXPECT_FALSE(parseSuperblock(block));
}

TEST(DiskImageAttachmentRecord, RoundTripsAndRefusesIncompleteRecords) {
  // The fields get values that differ from empty or zero, so one that encoding or decoding drops
  // shows up in the comparison. A field added to the record should be set here as well.
  AttachmentRecord record;
  record.id = "abc";
  record.imagePath = "/d/x.sparsebundle";
  record.helperPid = 4242;
  record.helperStartTime = 123456789;
  record.loopIndex = 7;
  record.ownerUid = 1000;
  record.readOnly = true;
  record.madeMountFolders = {"/run/media/u", "/run/media/u/KAVRI"};
  const auto text = encodeRecord(record);
  const auto back = decodeRecord({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // This is a well-formed property list with only an id, so it is refused for the missing keys and
  // not for its syntax.
  const std::string partial = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>id</key><string>x</string></dict></plist>";
  EXPECT_FALSE(decodeRecord({reinterpret_cast<const std::uint8_t*>(partial.data()), partial.size()}));
}
