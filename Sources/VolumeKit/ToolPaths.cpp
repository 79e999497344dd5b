/*
 * Chooses the folder of the disk tools and builds the table of their paths from it. An override
 * set by a test wins over the discovered table and is read and written under one mutex. Discovery
 * runs at the first call of current() that finds no override, and its result is kept for the rest
 * of the process.
 */
#include "VolumeKit/ToolPaths.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>

namespace kavri {

namespace {

namespace fs = std::filesystem;

bool holdsTools(const fs::path& folder) {
  // Only hdiutil is probed; the other tools are taken to lie beside it.
  return ::access((folder / "hdiutil").c_str(), X_OK) == 0;
}

fs::path discoverToolFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path built = KAVRI_LIBEXEC_BUILD_DIR;
  if (!ec) {
    // A program run from the build tree uses the tools built with it, even
    // when an installed copy exists.
    const std::string buildRoot = std::string(KAVRI_BUILD_ROOT) + "/";
    // The slash ending buildRoot keeps a sibling out: /src/build2/app does not start with
    // /src/build/.
    if (self.string().rfind(buildRoot, 0) == 0 && holdsTools(built)) return built;
    // For /opt/k/bin/app this gives /opt/k/libexec/kavri.
    const fs::path besideInstall = (self.parent_path() / ".." / "libexec" / "kavri").lexically_normal();
    if (holdsTools(besideInstall)) return besideInstall;
  }
  const fs::path installed = KAVRI_LIBEXEC_INSTALL_DIR;
  if (holdsTools(installed)) return installed;
  if (holdsTools(built)) return built;
  return installed;
}

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<ToolPaths>& overridden() {
  static std::optional<ToolPaths> paths;
  return paths;
}

}  // namespace

ToolPaths ToolPaths::inFolder(const fs::path& folder) {
  return ToolPaths{
      .hdiutil = folder / "hdiutil",
      .diskutil = folder / "diskutil",
      .fsckApfs = folder / "fsck_apfs",
      .tmutil = folder / "tmutil",
      .qlmanage = folder / "qlmanage",
      .diskImageHelper = folder / "kavri-diskimage-helper",
      .guard = folder / "KavriGuard",
  };
}

ToolPaths ToolPaths::current() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex());
    // Returns a copy made while the lock is held, so a later override can't change a table already
    // handed out.
    if (overridden()) return *overridden();
  }
  static const ToolPaths discovered = inFolder(discoverToolFolder());
  return discovered;
}

void ToolPaths::overrideForTesting(const ToolPaths& paths) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overridden() = paths;
}

void ToolPaths::resetForTesting() {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overridden().reset();
}

}  // namespace kavri
