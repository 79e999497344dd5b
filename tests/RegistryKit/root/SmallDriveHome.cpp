/*
 * Builds the home through shell commands and takes it down in reverse order; base_ and mounted_
 * record how far construction got, so the destructor undoes just that much.
 */
#include "RegistryKit/root/SmallDriveHome.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri::test {

namespace fs = std::filesystem;

namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

SmallDriveHome::SmallDriveHome(int megabytes) {
  char pattern[] = "/var/tmp/kavri-drive-home-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  base_ = pattern;
  const fs::path image = base_ / "fs.img";
  fs::create_directories(fileSystem());
  // The && chain stops at the first failing step, so mounted_ is true only once the mount itself
  // succeeded.
  mounted_ = run("truncate -s " + std::to_string(megabytes) + "M '" + image.string() + "' && mkfs.ext4 -q -F '" +
                 image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                 fileSystem().string() + "'") == 0;
}

SmallDriveHome::~SmallDriveHome() {
  if (base_.empty()) return;
  // Comes before the umount, which would fail as busy while an attached image holds files open
  // there.
  detachImages();
  if (mounted_) run("umount '" + fileSystem().string() + "'");
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void SmallDriveHome::detachImages() const {
  // The closing slash keeps a sibling folder whose name merely begins with ours from matching.
  const std::string ours = SharedPaths::resolveSymlinks(base_.string()) + "/";
  // Each round lists afresh, so a failed detach gets up to three tries.
  for (int round = 0; round < 3; ++round) {
    const auto listing = ProcessRunner::run(ToolPaths::current().hdiutil, {"info", "-plist"});
    const auto targets = GuardCleanup::detachTargets(listing.stdout, base_ / "none", ::geteuid(), [&](const fs::path& p) {
      return p.string().rfind(ours, 0) == 0;
    });
    if (targets.empty()) return;
    for (const auto& t : targets) ProcessRunner::run(ToolPaths::current().hdiutil, {"detach", t.device, "-force"});
  }
}

}  // namespace kavri::test
