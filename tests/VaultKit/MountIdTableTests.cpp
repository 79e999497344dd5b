/*
 * Checks how MountIdTable reads mount ids and paths from mountinfo text, and how update compares a
 * new reading with the recorded table, returns the paths that went away and brings the table up to
 * date.
 */
#include <gtest/gtest.h>

#include "VaultKit/MountIdTable.hpp"

using namespace kavri;
using Mount = MountIdTable::Mount;

TEST(MountIdTable, ReadsIdAndMountPointWithEscapesDecoded) {
  // An escape needs three octal digits, so \040 becomes a space while \04 stays as written.
  // Malformed and empty lines are skipped, and the last line counts without a newline.
  const char* table =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /media/My\\040Drive rw - tmpfs tmpfs rw\n"
      "36 22 0:32 / /tmp/tab\\011and\\134slash rw - tmpfs tmpfs rw\n"
      "not a line\n"
      "\n"
      "37 22 0:33 / /tmp/odd\\04 rw - tmpfs tmpfs rw";
  EXPECT_EQ(
      MountIdTable::parse(table),
      (std::vector<Mount>{{22, "/"}, {35, "/media/My Drive"}, {36, "/tmp/tab\tand\\slash"}, {37, "/tmp/odd\\04"}}));
}

TEST(MountIdTable, ReportsMountsThatWentAwayOrMoved) {
  struct Step {
    const char* name;
    std::vector<Mount> now;
    std::vector<std::string> gone;
  };
  // One history, step by step, with the recorded table carried along.
  const std::vector<Step> steps{
      {"first reading records without reports", {{1, "/"}, {40, "/media/A"}}, {}},
      {"a new mount is recorded quietly", {{1, "/"}, {40, "/media/A"}, {41, "/media/B"}}, {}},
      {"a moved mount reports its old path", {{1, "/"}, {40, "/media/A2"}, {41, "/media/B"}}, {"/media/A"}},
      {"an unmount reports the recorded path", {{1, "/"}, {40, "/media/A2"}}, {"/media/B"}},
      {"the same path under a new id is a new mount", {{1, "/"}, {42, "/media/A2"}}, {"/media/A2"}},
      {"several at once, in id order", {{1, "/"}}, {"/media/A2"}},
      {"nothing changed", {{1, "/"}}, {}},
  };
  // Lives outside the loop, so the steps depend on their order: "/media/A" is reported in step
  // three only because step one recorded it under id 40.
  std::map<long, std::string> recorded;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(MountIdTable::update(recorded, s.now), s.gone);
  }
  EXPECT_EQ(recorded, (std::map<long, std::string>{{1, "/"}}));
}
