// The readers of the property lists the disk tool prints: `attach -plist`
// (the mount point and device of a new volume), `attach -nomount -plist`
// (the whole disk and container of an image being limited) and
// `info -plist` (what is attached, read by the volume manager, the detach
// ladder and the guard's clean-up). Image paths, mount points and volume
// names in them come from the user, and the same bytes are tried as every
// listing, so each reader must answer any input without a crash or a hang.
// The detach ladder and the guard read the same listing and must agree:
// every image the guard would detach is one the ladder lists, with its
// mounts, under a device the ladder knows for it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;

namespace {

// A path no real image lies under, so nothing here depends on this machine.
const std::filesystem::path kWrapperRoot = "/nonexistent/kavri-fuzz/.qm-mnt";

bool ladderKnows(const std::vector<ImageEntry>& images, const GuardCleanup::Target& target) {
  return std::any_of(images.begin(), images.end(), [&](const ImageEntry& image) {
    return image.mounts == target.mounts &&
           std::find(image.devices.begin(), image.devices.end(), target.device) != image.devices.end();
  });
}

bool ladderListsMount(const std::vector<ImageEntry>& images, const MountPoint& mount) {
  return std::any_of(images.begin(), images.end(), [&](const ImageEntry& image) {
    const bool mounted = std::any_of(image.mounts.begin(), image.mounts.end(),
                                     [&](const MountedFS& fs) { return fs.path == mount.path.string(); });
    const bool device = !mount.devNode || std::find(image.devices.begin(), image.devices.end(), *mount.devNode) !=
                                              image.devices.end();
    return mounted && device;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> output(data, size);

  (void)HdiutilVolumeManager::parseAttachPlist(output);
  (void)ContainerLimit::parseNomountAttach(output);

  // What the volume manager finds for an image must be what the ladder lists.
  const auto images = DetachFallback::parseImages(output);
  for (const auto& image : images) {
    const auto found = HdiutilVolumeManager::parseInfoPlist(output, image.imagePath);
    if (found && !ladderListsMount(images, *found)) std::abort();
  }
  (void)HdiutilVolumeManager::parseInfoPlist(output, kWrapperRoot / "none.sparsebundle");

  const auto everything = [](const std::filesystem::path&) { return true; };
  const auto all = GuardCleanup::detachTargets(output, kWrapperRoot, 0, everything);
  for (const auto& target : all) {
    if (!ladderKnows(images, target)) std::abort();
  }
  // A container test that answers no can only take images away; those under
  // the wrapper root stay ours whatever it says. The seeds were attached by
  // root, so root is the owner asked for.
  const auto nothing = [](const std::filesystem::path&) { return false; };
  for (const auto& target : GuardCleanup::detachTargets(output, kWrapperRoot, 0, nothing)) {
    if (std::find(all.begin(), all.end(), target) == all.end()) std::abort();
  }
  return 0;
}
