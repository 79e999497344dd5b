/*
 * Checks the parser for the Linux mount table and the lookup of the mount that holds a path. Text
 * goes through parse, which yields entries in line order and drops malformed lines without failing
 * the rest; read does the same for a table file. The entries then answer questions about mount
 * options, and containing searches the whole table for a path. Most checks use fixed text, so they
 * do not depend on the mounts of the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FenwardenCore/MountInfo.hpp"

using kavri::MountInfo::Entry;
namespace MountInfo = kavri::MountInfo;

namespace {

// The arguments follow the order of Entry's fields, because the aggregate is filled by position;
// swapping two strings would still compile.
Entry entry(long id, long parent, unsigned major, unsigned minor, std::string root, std::string mountPoint,
            std::string mountOptions, std::string fsType, std::string source, std::string superOptions) {
  return Entry{id,
               parent,
               major,
               minor,
               std::move(root),
               std::move(mountPoint),
               std::move(mountOptions),
               std::move(fsType),
               std::move(source),
               std::move(superOptions)};
}

}  // namespace

TEST(MountInfo, ParsesEveryFieldOfWellFormedLines) {
  // Fields are split at single spaces, so two spaces in a row mean an empty field: in the last
  // case the source is empty and the options after it do not shift into its place. An escape needs
  // three octal digits: \040 is 32, a space, and the b after it is ordinary text, while \04 and
  // \9b stay as written.
  const struct {
    const char* name;
    std::string line;
    Entry expected;
  } cases[] = {
      {"optional fields before the separator",
       "36 35 98:0 /sub /run/media/root/Drive rw,relatime shared:1 master:2 propagate_from:3 - btrfs /dev/loop3p1 "
       "rw,ssd",
       entry(36, 35, 98, 0, "/sub", "/run/media/root/Drive", "rw,relatime", "btrfs", "/dev/loop3p1", "rw,ssd")},
      {"no optional fields", "40 22 0:55 / /run/kavri/s ro,nosuid - fuse.kavri-diskimage kavri-diskimage ro",
       entry(40, 22, 0, 55, "/", "/run/kavri/s", "ro,nosuid", "fuse.kavri-diskimage", "kavri-diskimage", "ro")},
      {"space, tab, line feed and backslash escaped",
       "91 40 7:3 /a\\040b /m/My\\040Drive\\011x\\012y\\134z rw - btrfs /dev/odd\\040name rw",
       entry(91, 40, 7, 3, "/a b", "/m/My Drive\tx\ny\\z", "rw", "btrfs", "/dev/odd name", "rw")},
      {"a backslash not starting three octal digits stays", "37 22 0:33 / /tmp/odd\\04 rw - tmpfs a\\9b\\ rw",
       entry(37, 22, 0, 33, "/", "/tmp/odd\\04", "rw", "tmpfs", "a\\9b\\", "rw")},
      {"an empty source keeps its place", "50 22 0:60 / /mnt/x rw - tmpfs  rw,size=1024k",
       entry(50, 22, 0, 60, "/", "/mnt/x", "rw", "tmpfs", "", "rw,size=1024k")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MountInfo::parse(c.line), std::vector<Entry>{c.expected});
    // A final line feed is optional and must not produce an extra entry.
    EXPECT_EQ(MountInfo::parse(c.line + "\n"), std::vector<Entry>{c.expected});
  }
}

TEST(MountInfo, SkipsMalformedLinesAndKeepsTheRest) {
  const std::string good = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  // An empty mount point is refused, although an empty source is accepted. In that case the double
  // space keeps the field count right, so it is the empty value that rules the line out. In "8:"
  // the colon is there but the minor number is missing.
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"words", "not a mount line at all"},
      {"no separator", "22 1 8:1 / / rw,relatime shared:1 ext4 /dev/sda1 rw"},
      {"nothing after the separator", "22 1 8:1 / / rw -"},
      {"no source after the type", "22 1 8:1 / / rw - ext4"},
      {"fewer than six fields before the separator", "22 1 8:1 / - ext4 /dev/sda1 rw"},
      {"id not a number", "x2 1 8:1 / / rw - ext4 /dev/sda1 rw"},
      {"parent not a number", "22 1a 8:1 / / rw - ext4 /dev/sda1 rw"},
      {"device without a colon", "22 1 81 / / rw - ext4 /dev/sda1 rw"},
      {"device minor not a number", "22 1 8: / / rw - ext4 /dev/sda1 rw"},
      {"empty mount point", "22 1 8:1 /  rw - ext4 /dev/sda1 rw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line stands between two good ones, so the count of two shows that it was dropped and
    // that parsing carried on after it.
    const auto entries = MountInfo::parse(good + c.line + "\n" + good);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_EQ(entries[0].source, "/dev/sda1");
  }
}

TEST(MountInfo, MountOptionsMatchWholeWordsOnly) {
  const auto entries = MountInfo::parse("1 0 0:1 / / ro,nosuid,relatime - tmpfs tmpfs rw\n");
  ASSERT_EQ(entries.size(), 1u);
  for (const char* present : {"ro", "nosuid", "relatime"})
    EXPECT_TRUE(entries[0].hasMountOption(present)) << present;
  // Here "rw" appears only among the superblock options, which are not searched. "time" is merely
  // the end of relatime, and "nosuid,relatime" spans two options, so a plain substring search
  // would wrongly find both.
  for (const char* absent : {"rw", "r", "nosuid,relatime", "", "time"})
    EXPECT_FALSE(entries[0].hasMountOption(absent)) << absent;
}

TEST(MountInfo, ReadsThisProcessTableAndNothingFromAMissingOne) {
  const auto table = MountInfo::read();
  ASSERT_FALSE(table.empty());
  // The table is read from /proc, so /proc is mounted wherever it can be read
  // ("/" need not be: inside a chroot the root is no mount point).
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const Entry& e) { return e.mountPoint == "/proc"; }));
  // A table that cannot be opened gives an empty list, not an exception, so callers cannot tell it
  // from a table without entries.
  EXPECT_TRUE(MountInfo::read("/proc/self/no-such-table").empty());
}

TEST(MountInfo, ReadsEscapedPathsOptionalFieldsAndReadOnlyMounts) {
  // The first line has two optional fields and the second has none, so the type and source must be
  // located from the lone dash and not by a fixed position.
  const auto entries = MountInfo::parse(
      "36 35 98:0 / /run/media/root/My\\040Drive rw,relatime shared:1 master:2 - btrfs /dev/loop3p1 rw,ssd\n"
      "40 35 0:55 / /run/kavri/diskimages/ab/server ro,nosuid - fuse.kavri-diskimage kavri-diskimage ro\n"
      "garbage line\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/run/media/root/My Drive");
  EXPECT_EQ(entries[0].fsType, "btrfs");
  EXPECT_EQ(entries[0].source, "/dev/loop3p1");
  EXPECT_FALSE(entries[0].readOnly());
  EXPECT_EQ(entries[1].minor, 55u);
  EXPECT_TRUE(entries[1].readOnly());
}

TEST(MountInfo, TheMountHoldingAPathIsTheDeepestAndLatest) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n"
      "91 40 7:3 / /run/media/root/My\\040Drive rw,relatime shared:40 master:3 - btrfs /dev/loop3p1 rw\n"
      "92 40 0:50 / /run/media rw - tmpfs tmpfs rw\n"
      "93 92 7:4 / /run/media rw - btrfs /dev/loop4p1 rw\n"
      "broken line\n";
  const auto table = MountInfo::parse(text);
  // The broken line takes no place in the result, so the indexes below match the order of the
  // valid lines.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[2].mountPoint, "/run/media/root/My Drive");
  EXPECT_EQ(table[2].source, "/dev/loop3p1");
  EXPECT_EQ(table[2].fsType, "btrfs");
  // The drive is listed before the two mounts on /run/media, yet it wins: a deeper mount point
  // counts for more than a later line.
  EXPECT_EQ(MountInfo::containing(table, "/run/media/root/My Drive/docs")->source, "/dev/loop3p1");
  // "My Drivex" merely begins with the drive's name, so it is not inside that mount. The deepest
  // match is /run/media, which is mounted twice, and the later line, /dev/loop4p1, covers the
  // earlier tmpfs.
  EXPECT_EQ(MountInfo::containing(table, "/run/media/root/My Drivex")->source, "/dev/loop4p1");
  // The match must end at a path separator, so /run does not hold /runner and the root mount is
  // left.
  EXPECT_EQ(MountInfo::containing(table, "/runner")->mountPoint, "/");
  // An empty table has not even a root entry to fall back on, so the result can be empty and
  // callers must check it before use.
  EXPECT_FALSE(MountInfo::containing({}, "/x").has_value());
  EXPECT_FALSE(MountInfo::read().empty());
}
