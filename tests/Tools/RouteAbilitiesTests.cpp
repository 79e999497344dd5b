// What each route of the privileged steps says it can do, and the mount
// step's refusals that follow from who picks the folder: both are answered
// before anything on the system is touched.
#include <gtest/gtest.h>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"

namespace kavri::diskimage {
namespace {

TEST(RouteAbilities, EachRouteSaysWhoPicksTheFolderAndWhetherItResizesAMountedFileSystem) {
  struct Case {
    const char* route;
    PrivilegedOps& ops;
    bool picksMountPoints;
    bool resizesMounted;
  };
  const Case cases[] = {
      {"the administrator's", rootOps(), false, true},
      {"the disk service's", serviceOps(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ops.picksMountPoints(), c.picksMountPoints) << c.route;
    EXPECT_EQ(c.ops.fileSystemResizer() != nullptr, c.resizesMounted) << c.route;
  }
}

TEST(RouteAbilities, TheMountStepRefusesAFolderWhereTheRoutePicksAndNeedsOneElsewhere) {
  struct Case {
    const char* route;
    PrivilegedOps& ops;
    std::optional<std::filesystem::path> folder;
    std::string message;
  };
  const Case cases[] = {
      {"the disk service's, given a folder", serviceOps(), "/nowhere/kavri-volume",
       "cannot mount at /nowhere/kavri-volume: the desktop's disk service chooses where drives are mounted"},
      {"the administrator's, given none", rootOps(), std::nullopt, "no mount point was chosen for /dev/kavri-none"},
  };
  for (const auto& c : cases) {
    try {
      c.ops.mount("/dev/kavri-none", c.folder, false);
      ADD_FAILURE() << c.route << " mounted";
    } catch (const DiskImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::usage) << c.route;
      EXPECT_EQ(std::string(error.what()), c.message) << c.route;
    }
  }
}

}  // namespace
}  // namespace kavri::diskimage
