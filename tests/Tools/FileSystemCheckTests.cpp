// The verdicts read from the btrfs tools' answers, as btrfs-progs 6.2 gives
// them (recorded from the real tools on image files damaged, unreadable and
// mounted).
#include <gtest/gtest.h>

#include "DiskImageCore/routes/FileSystemCheck.hpp"

namespace kavri::diskimage {
namespace {

// Goes to standard output in the failing cases as well as in the sound one, so its presence says
// nothing about the verdict.
constexpr const char* kOpening = "Opening filesystem to check...\n";

// Exit status 1 alone decides nothing: a damaged tree and a device that could not be opened both
// end with it, and the words on standard error tell them apart. Even "ERROR:" is no sign of
// damage, since the permission, missing and mounted cases carry it too. The words count only
// together with status 1: the last case says "error(s) found" but has status 2 and is not a
// finding. Status 137 is the shell's way of reporting signal 9 (128 + 9), a check that never
// finished.
TEST(FileSystemCheck, ACheckThatCouldNotReadTheDeviceIsNoFinding) {
  struct Case {
    const char* name;
    CommandResult result;
    CheckVerdict expected;
  };
  const std::vector<Case> cases{
      {"sound", {0, std::string(kOpening) + "Checking filesystem on c\nfound 147456 bytes used, no error found\n", ""},
       CheckVerdict::sound},
      {"errors found by the full check",
       {1, "Checking filesystem on c\n", "ERROR: errors found in fs roots\nfound 147456 bytes used, error(s) found\n"},
       CheckVerdict::damaged},
      {"a tree that fails its checksum",
       {1, kOpening,
        "checksum verify failed on 30588928 wanted 0xfd3803d2 found 0x8659a78c\nCsum didn't match\n"
        "Couldn't read tree root\nERROR: cannot open file system\n"},
       CheckVerdict::damaged},
      {"no superblock", {1, kOpening, "No valid Btrfs found on c\nERROR: cannot open file system\n"}, CheckVerdict::damaged},
      {"unreadable",
       {1, kOpening,
        "ERROR: mount check: cannot open c: Permission denied\nERROR: could not check mount status: Permission denied\n"},
       CheckVerdict::notChecked},
      {"missing",
       {1, kOpening,
        "ERROR: mount check: cannot open c: No such file or directory\n"
        "ERROR: could not check mount status: No such file or directory\n"},
       CheckVerdict::notChecked},
      {"mounted",
       {1, kOpening, "ERROR: /dev/loop0 is currently mounted, use --force if you really intend to check the filesystem\n"},
       CheckVerdict::notChecked},
      {"refused by the route", {1, "", "checking the mounted /dev/loop3 needs the administrator"}, CheckVerdict::notChecked},
      {"killed", {137, kOpening, ""}, CheckVerdict::notChecked},
      {"another status with a finding's words", {2, "", "error(s) found"}, CheckVerdict::notChecked},
  };
  for (const auto& c : cases) EXPECT_EQ(verdictOfCheck(c.result), c.expected) << c.name;
}

// Here the status is enough to tell the cases apart: 0 is sound, 3 is damage, while 1 and 2 mean
// that the scrub gave no answer about the data. A scrub refused permission must not be reported as
// a damaged file system.
TEST(FileSystemCheck, AScrubFindsDamageOnlyWithItsOwnStatus) {
  EXPECT_EQ(verdictOfScrub({0, "Error summary:    no errors found\n", ""}), CheckVerdict::sound);
  EXPECT_EQ(verdictOfScrub({3, "Error summary:    csum=1\n", "ERROR: there are uncorrectable errors\n"}),
            CheckVerdict::damaged);
  EXPECT_EQ(verdictOfScrub({1, "", "ERROR: cannot open /m: Permission denied\n"}), CheckVerdict::notChecked);
  EXPECT_EQ(verdictOfScrub({2, "", ""}), CheckVerdict::notChecked);
}

}  // namespace
}  // namespace kavri::diskimage
