/*
 * Checks which file names ToolPaths gives its tools within a folder, and which folder
 * ToolPaths::current() uses with and without a test override.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(ToolPathsTest, OneFolderHoldsEveryTool) {
  const auto paths = ToolPaths::inFolder("/opt/k/libexec/kavri");
  EXPECT_EQ(paths.hdiutil, "/opt/k/libexec/kavri/hdiutil");
  EXPECT_EQ(paths.diskutil, "/opt/k/libexec/kavri/diskutil");
  EXPECT_EQ(paths.fsckApfs, "/opt/k/libexec/kavri/fsck_apfs");
  EXPECT_EQ(paths.tmutil, "/opt/k/libexec/kavri/tmutil");
  EXPECT_EQ(paths.qlmanage, "/opt/k/libexec/kavri/qlmanage");
  EXPECT_EQ(paths.diskImageHelper, "/opt/k/libexec/kavri/kavri-diskimage-helper");
  EXPECT_EQ(paths.guard, "/opt/k/libexec/kavri/KavriGuard");
}

TEST(ToolPathsTest, ProgramInTheBuildTreeUsesTheBuiltTools) {
  // The second test needs a built, executable hdiutil and is skipped otherwise.
  if (::access(KAVRI_LIBEXEC_BUILD_DIR "/hdiutil", X_OK) != 0) GTEST_SKIP() << "tools not built";
  EXPECT_EQ(ToolPaths::current().hdiutil, fs::path(KAVRI_LIBEXEC_BUILD_DIR) / "hdiutil");
  {
    // The inner scope ends the override: the destructor of FakeTools resets the paths, and the
    // check after the block shows that the build folder is back in use.
    test::FakeTools fakes;
    EXPECT_EQ(ToolPaths::current().hdiutil, fakes.path("hdiutil"));
  }
  EXPECT_EQ(ToolPaths::current().hdiutil, fs::path(KAVRI_LIBEXEC_BUILD_DIR) / "hdiutil");
}

}  // namespace
}  // namespace kavri
