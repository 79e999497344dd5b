/*
 * Gives each test a temporary home and the build's own disk tools, and detaches its images
 * afterwards. A skipped SetUp leaves the optional home empty, which TearDown takes as nothing to
 * undo. Drive folders are made under that home, so its path tells this test's images from others
 * in the listing.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "RootSupport.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri::test {

namespace fs = std::filesystem;

std::optional<std::string> realToolsUnavailable() {
  // A desktop user beside the disk service of user-route-services.sh takes
  // the service's route through the same tools.
  if (::geteuid() != 0 && std::getenv("KAVRI_USER_ROUTE") == nullptr) return "needs root or the disk service";
  if (::access((fs::path(KAVRI_LIBEXEC_BUILD_DIR) / "hdiutil").c_str(), X_OK) != 0)
    return "the disk tools are not built in " KAVRI_LIBEXEC_BUILD_DIR;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return std::nullopt;
}

void RealToolsTest::SetUp() {
  if (const auto why = realToolsUnavailable()) GTEST_SKIP() << *why;
  // On the disk's own file system (not a tmpfs), like a real home.
  home.emplace("/var/tmp");
  ToolPaths::overrideForTesting(ToolPaths::inFolder(KAVRI_LIBEXEC_BUILD_DIR));
}

void RealToolsTest::TearDown() {
  if (!home) return;
  // Needs both the overridden tool table and the home's path, so it runs before either is reset.
  detachEverythingOfOurs();
  ToolPaths::resetForTesting();
  home.reset();
}

void RealToolsTest::detachEverythingOfOurs() {
  // The closing slash keeps siblings out: the prefix /var/tmp/t1/ does not match an image under
  // /var/tmp/t10.
  const std::string ours = SharedPaths::resolveSymlinks(home->home().string()) + "/";
  // Each round lists afresh, so an image that survives one forced detach gets up to two more
  // tries.
  for (int round = 0; round < 3; ++round) {
    const auto listing = ProcessRunner::run(ToolPaths::current().hdiutil, {"info", "-plist"});
    const auto targets =
        GuardCleanup::detachTargets(listing.stdout, home->home() / "none", ::getuid(), [&](const fs::path& p) {
          return p.string().rfind(ours, 0) == 0;
        });
    if (targets.empty()) return;
    for (const auto& target : targets) ProcessRunner::run(ToolPaths::current().hdiutil, {"detach", target.device, "-force"});
  }
}

fs::path RealToolsTest::makeDriveFolder(const std::string& name) {
  const fs::path folder = home->productFolder() / (name + ".kavri");
  fs::create_directories(folder);
  writeText(folder / "header.json", "{}");
  // The bundle itself does not exist until createImage is given this path.
  return folder / "container.sparsebundle";
}

void RealToolsTest::createImage(const fs::path& bundle, std::int64_t sizeMB, const std::string& volumeName) {
  manager.create(bundle, sizeMB, volumeName, passphrase);
}

}  // namespace kavri::test
