/*
 * Finds an image already mounted at the placeholder's fixed mount point that may be detached.
 * find() returns early when the point does not exist, then hands the disk tool's listing to
 * pick(), which matches entities by mount point and vets the image behind the match. Doubt at any
 * stage, thrown errors included, ends in none, so nothing gets detached.
 */
#include "RegistryKit/PlaceholderOrphan.hpp"

#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/DiskTools.hpp"

namespace kavri::PlaceholderOrphan {

namespace {

// Whether `path` lies strictly inside `folder`, links resolved on both sides.
bool inside(const std::string& path, const std::filesystem::path& folder) {
  const auto p = std::filesystem::path(SharedPaths::resolveSymlinks(path)).lexically_normal();
  const auto f = std::filesystem::path(SharedPaths::resolveSymlinks(folder.string())).lexically_normal();
  auto rel = p.lexically_relative(f);
  // With folder /a/w, /a/w/x.img gives "x.img" and passes; /a/w2/x.img gives "../w2/x.img" and
  // fails on its first component, where a plain prefix test would accept it. The folder itself
  // gives ".".
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::optional<MountPoint> pick(std::span<const std::uint8_t> infoPlist, const std::filesystem::path& fixedMountPoint,
                               const std::filesystem::path& wrapperRoot,
                               const std::optional<std::filesystem::path>& keep) {
  const auto listing = ToolListing::decodeInfo(infoPlist);
  if (!listing) return std::nullopt;
  const std::string fixed = SharedPaths::resolveSymlinks(fixedMountPoint.string());
  for (const auto& image : listing->images) {
    if (!image.entities) continue;
    for (const auto& entity : *image.entities) {
      const auto& mountPoint = entity.mountPoint;
      if (!mountPoint || SharedPaths::resolveSymlinks(*mountPoint) != fixed) continue;
      const auto& path = image.imagePath;
      // The first entity mounted at the fixed point decides: an unknown or foreign image path ends
      // the search instead of moving on to later images.
      if (!path || !inside(*path, wrapperRoot)) return std::nullopt;
      if (keep && SharedPaths::resolveSymlinks(*path) == SharedPaths::resolveSymlinks(keep->string())) {
        return std::nullopt;
      }
      return MountPoint{std::filesystem::path(*mountPoint), std::nullopt};
    }
  }
  return std::nullopt;
}

std::optional<MountPoint> find(const std::filesystem::path& fixedMountPoint, const std::filesystem::path& wrapperRoot,
                               const std::optional<std::filesystem::path>& keep) noexcept {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(fixedMountPoint, ec)) return std::nullopt;
    const auto result = DiskTools().info();
    if (result.exitCode != 0) return std::nullopt;
    return pick(result.stdout, fixedMountPoint, wrapperRoot, keep);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kavri::PlaceholderOrphan
