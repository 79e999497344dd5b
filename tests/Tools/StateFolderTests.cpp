// Which state folders the tools trust: the user's own, not a link, with
// exactly the mode they make them with.
#include <gtest/gtest.h>

#include "DiskImageCore/common/StateFolder.hpp"

using namespace kavri::diskimage;

namespace {

TEST(StateFolder, OnlyTheUsersOwnFolderWithItsModeIsTrusted) {
  // The type is judged before the mode: the link has mode 0777 but is reported as a link. The mode
  // must match exactly, so one stricter than 0700 is refused too, and the sticky bit counts,
  // giving 1700 in the message.
  const struct {
    const char* what;
    mode_t type;
    uid_t owner;
    mode_t mode;
    const char* reason;  // "" when trusted
  } cases[] = {
      {"own, closed", S_IFDIR, 1000, 0700, ""},
      {"another's", S_IFDIR, 1001, 0700, "it belongs to user 1001, not to you"},
      {"root's", S_IFDIR, 0, 0700, "it belongs to user 0, not to you"},
      {"own, open to all", S_IFDIR, 1000, 0777, "its mode is 0777, not 0700"},
      {"own, readable by others", S_IFDIR, 1000, 0755, "its mode is 0755, not 0700"},
      {"own, sticky", S_IFDIR, 1000, 01700, "its mode is 1700, not 0700"},
      {"own, closed to its owner too", S_IFDIR, 1000, 0500, "its mode is 0500, not 0700"},
      {"a link", S_IFLNK, 1000, 0777, "it is a symbolic link"},
      {"a file", S_IFREG, 1000, 0700, "it is not a folder"},
  };
  for (const auto& c : cases) {
    // The stat result is filled in by hand, so the cases need neither real folders nor other
    // users. No reason at all means the folder is trusted.
    struct stat info {};
    info.st_mode = c.type | c.mode;
    info.st_uid = c.owner;
    const auto reason = foreignFolderReason(info, 1000, 0700);
    EXPECT_EQ(reason.value_or(""), c.reason) << c.what;
  }
}

}  // namespace
