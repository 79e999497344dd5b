// The tools' state folders in a run-time folder that others may write to
// (XDG_RUNTIME_DIR pointing into a shared sticky folder): folders another
// user made first, or the user's own left open, are refused with words that
// name them, rather than trusted with the user's locks and records.
#include <sys/stat.h>
#include <unistd.h>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using UdisksRouteStateFolder = UserToolsTest;

// Makes runtime/kavri/diskimages/locks with each folder's mode, as the
// user the step runs as.
std::string makeState(const std::filesystem::path& runtime, mode_t mode) {
  std::filesystem::path at = runtime;
  for (const char* part : {"kavri", "diskimages", "locks"}) {
    at /= part;
    if (::mkdir(at.c_str(), mode) != 0 || ::chmod(at.c_str(), mode) != 0) throw std::runtime_error("mkdir " + at.string());
  }
  return "made";
}

TEST_F(UdisksRouteStateFolder, StateFoldersNotTheUsersOwnAndClosedAreRefused) {
  const std::filesystem::path scratch = std::getenv("KAVRI_SCRATCH_DIR");
  const struct {
    const char* what;
    const User* maker;  // nullptr: nobody makes them before the owner's tool
    mode_t mode;
    bool refused;
  } cases[] = {
      {"made first by another user, open to all", &other_, 0777, true},
      {"made first by another user, closed", &other_, 0700, true},
      {"the owner's own, open to others", &owner_, 0755, true},
      {"the owner's own, closed", &owner_, 0700, false},
      {"made by the owner's tool", nullptr, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A shared sticky folder, as /tmp is.
    const auto shared = folder_.parent_path() / ("shared-" + folder_.filename().string() + "-" + std::to_string(n++));
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    if (c.maker) {
      const auto made = runAs(*c.maker, [&] { return makeState(shared, c.mode); });
      ASSERT_TRUE(made.ok) << made.text;
    }
    const auto locked = runAs(owner_, [&] {
      ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
      const auto lock = ImageLock::tryAcquire((folder_ / "some.sparsebundle").string());
      return std::string(lock ? "locked" : "held by another");
    });
    const auto listed = runAs(owner_, [&] {
      ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
      return std::to_string(listRecords().size()) + " records";
    });
    if (c.refused) {
      EXPECT_FALSE(locked.ok) << locked.text;
      EXPECT_NE(locked.text.find("cannot be trusted"), std::string::npos) << locked.text;
      EXPECT_FALSE(listed.ok) << listed.text;
      EXPECT_NE(listed.text.find((shared / "kavri").string()), std::string::npos) << listed.text;
    } else {
      EXPECT_TRUE(locked.ok && locked.text == "locked") << locked.text;
      EXPECT_TRUE(listed.ok && listed.text == "0 records") << listed.text;
    }
  }
}

}  // namespace
