// Mount points the caller names: where a link leads is what is checked, and
// a detach unmounts its own volume only, whatever sits at its path now.
#include <sys/mount.h>

#include <fstream>

#include "FenwardenCore/MountInfo.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

// Counts stacked mounts, which mountedAt cannot tell apart: a volume with another file system
// mounted over it gives 2, a free folder 0.
std::size_t mountsAt(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.mountPoint == path.string()) ++count;
  return count;
}

}  // namespace

TEST_F(DiskImageToolsTest, AMountPointGivenThroughALinkIsCheckedWhereItLeads) {
  const auto other = create("other");
  attachAt(other, "taken");
  // The marker tells later which volume is seen at this path.
  writeAll(dir / "taken" / "which.txt", "other");
  const auto image = create("linked");
  std::filesystem::create_directory_symlink(dir / "taken", dir / "to-taken");

  // Runs the tool directly because attach() records a failure for a nonzero status, and here a
  // refusal is wanted.
  const auto refused =
      runTool("hdiutil", {"attach", "-stdinpass", "-plist", "-mountpoint", (dir / "to-taken").string(), image.string()},
              std::string("pass-word"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find((dir / "taken").string() + " is in use already"), std::string::npos) << refused.err;
  EXPECT_FALSE(listed(image));
  // A second volume stacked on the first would give 2 here.
  EXPECT_EQ(mountsAt(dir / "taken"), 1u);
  EXPECT_EQ(readText(dir / "taken" / "which.txt"), "other");

  // Through a link to a free folder, the volume mounts at the folder itself.
  std::filesystem::create_directory(dir / "free");
  std::filesystem::create_directory_symlink(dir / "free", dir / "to-free");
  const auto attached = attach(image, {"-mountpoint", (dir / "to-free").string()});
  EXPECT_EQ(attached.mountPoint(), (dir / "free").string());
  // Detaching the other volume by its folder must leave the one at the free folder mounted.
  EXPECT_EQ(detach((dir / "taken").string()).status, 0);
  EXPECT_TRUE(mountedAt(dir / "free"));
}

TEST_F(DiskImageToolsTest, DetachLeavesAFileSystemMountedOverItsVolumeAlone) {
  const auto image = create("covered");
  const auto attached = attachAt(image, "mnt");
  // From here the path leads to the tmpfs, and the volume lies hidden beneath it.
  ASSERT_EQ(::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  writeAll(dir / "mnt" / "on-top.txt", "tmpfs");

  const auto result = detach(attached.container());
  EXPECT_NE(result.status, 0);
  EXPECT_NE(lowercase(result.err).find("resource busy"), std::string::npos) << result.err;
  EXPECT_EQ(readText(dir / "mnt" / "on-top.txt"), "tmpfs");
  // Both are still there: the volume below and the tmpfs on top.
  EXPECT_EQ(mountsAt(dir / "mnt"), 2u);

  // Takes off only the topmost mount, so the volume is at its path again and the same detach can
  // succeed.
  ASSERT_EQ(::umount2((dir / "mnt").c_str(), 0), 0);
  const auto detached = detach(attached.container());
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(mountsAt(dir / "mnt"), 0u);
}
