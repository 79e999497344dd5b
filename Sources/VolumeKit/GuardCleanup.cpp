/*
 * Finds the user's attached images that belong to the wrapper root or pass the container test, and
 * force-detaches them until none are listed. run drives the loop: it lists, detaches each target,
 * lists again, then pauses and repeats, and finally clears stale wrappers and the preview cache.
 * Listing and selection are fixed, while sleeping, detaching and the container test come in as
 * hooks. run does not consult appIsRunning itself; whether to go on is left to shouldContinue.
 */
#include "VolumeKit/GuardCleanup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/DiskTools.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/VaultContainer.hpp"

namespace kavri {

namespace fs = std::filesystem;

fs::path GuardCleanup::lockURL() { return SharedPaths::productFolder() / ".kavri-guard.lock"; }

fs::path GuardCleanup::appInstanceLockURL() { return lockURL().parent_path() / ".kavri-single-instance.lock"; }

// Tests for a lock without taking it: F_GETLK overwrites query with a conflicting lock, or sets
// l_type to F_UNLCK when there is none. Asking for a write lock makes shared and exclusive holders
// both conflict. Call it from another process than the holder, since a process is not shown its
// own record locks and closing this descriptor would drop them. A file that can't be opened
// answers false.
bool GuardCleanup::appIsRunning(const fs::path& lockURL) {
  UniqueFd fd(::open(lockURL.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  // A length of zero reaches to the end of the file, so a lock on any byte is found.
  query.l_len = 0;
  if (::fcntl(fd.get(), F_GETLK, &query) != 0) return false;
  return query.l_type != F_UNLCK;
}

std::vector<GuardCleanup::Target> GuardCleanup::detachTargets(std::span<const std::uint8_t> fromInfoPlist,
                                                              const fs::path& wrapperRoot, std::uint32_t ownerUID,
                                                              const ContainerTest& isVaultContainer) {
  const auto listing = ToolListing::decodeInfo(fromInfoPlist);
  if (!listing) return {};
  // The closing slash keeps sibling folders out: with the root /a/w, /a/w/x matches and /a/w2/x
  // does not. Both sides have their links resolved, or the same place could compare as different.
  const std::string rootPrefix = SharedPaths::resolveSymlinks(wrapperRoot.string()) + "/";

  std::vector<Target> found;
  for (const auto& image : listing->images) {
    if (!image.imagePath) continue;
    if (image.ownerUid != ownerUID) continue;
    const std::string resolved = SharedPaths::resolveSymlinks(*image.imagePath);
    const bool ours = resolved.compare(0, rootPrefix.size(), rootPrefix) == 0 || isVaultContainer(resolved);
    if (!ours) continue;
    if (!image.entities) continue;

    Target target;
    std::optional<std::string> shortest;
    for (const auto& entity : *image.entities) {
      const auto& dev = entity.devEntry;
      // The shortest name stands for the whole disk, since partition names extend it: of
      // /dev/loop7p1 and /dev/loop7 the second is kept. On equal length the first one listed
      // stays.
      if (dev && (!shortest || dev->size() < shortest->size())) shortest = dev;
      if (entity.mountPoint) target.mounts.push_back(MountedFS{*entity.mountPoint, dev});
    }
    // Without a device name there is nothing to pass to the detach, so the image is dropped even
    // if it has mounts.
    if (!shortest) continue;
    target.device = *shortest;
    found.push_back(std::move(target));
  }
  return found;
}

// Applies the same selection as detachTargets and keeps the device names alone, in listing order.
std::vector<std::string> GuardCleanup::targets(std::span<const std::uint8_t> fromInfoPlist, const fs::path& wrapperRoot,
                                               std::uint32_t ownerUID, const ContainerTest& isVaultContainer) {
  std::vector<std::string> devices;
  for (auto& target : detachTargets(fromInfoPlist, wrapperRoot, ownerUID, isVaultContainer))
    devices.push_back(std::move(target.device));
  return devices;
}

void GuardCleanup::run(const std::function<bool()>& shouldContinue) {
  Hooks hooks;
  hooks.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  hooks.detach = [](const Target& target) {
    try {
      DetachFallback::hdiutilDetach(target.device, true, target.mounts, DetachFallback::fallbackDelay);
    } catch (...) {
      // The next pass tries again.
    }
  };
  run(shouldContinue, hooks);
}

void GuardCleanup::run(const std::function<bool()>& shouldContinue, const Hooks& hooks) {
  const fs::path wrapperRoot = DecoyVaultStore::wrapperRoot();
  const ContainerTest isDrive = hooks.isVaultContainer ? hooks.isVaultContainer : ContainerTest(VaultContainer::isVaultContainer);
  // An absent answer means the listing failed, which is different from an empty one: only an empty
  // list counts towards ending the loop.
  const auto list = [&]() -> std::optional<std::vector<Target>> {
    try {
      const auto result = DiskTools().info();
      if (result.exitCode != 0) return std::nullopt;
      return detachTargets(result.stdout, wrapperRoot, ::getuid(), isDrive);
    } catch (...) {
      return std::nullopt;
    }
  };

  // Sleeps in slices, asking between them; false when asked to stop.
  const auto pauseFor = [&](double seconds) {
    // Keeps a stop request from waiting out a long pause: 0.6 seconds is slept as 0.25, 0.25 and
    // 0.1, with a question before each slice and one more at the end.
    for (double waited = 0; waited < seconds;) {
      if (!shouldContinue()) return false;
      const double slice = std::min(seconds - waited, 0.25);
      hooks.sleep(slice);
      waited += slice;
    }
    return shouldContinue();
  };

  // An unlock of the application's may still be attaching its image when
  // the application went: one empty listing is not the end. The clean-up
  // ends at the second empty listing in a row, emptyRecheckDelay apart.
  double pause = retryInitialDelay;
  bool emptyOnce = false;
  for (;;) {
    auto pending = list();
    if (pending && !pending->empty()) {
      // Anything found restarts the count, so two fresh empty listings are needed again.
      emptyOnce = false;
      for (const auto& target : *pending) hooks.detach(target);
      // Listing again at once shows whether the detaches worked; if nothing is left, this already
      // counts as the first empty listing.
      pending = list();
    }
    if (pending && pending->empty()) {
      if (emptyOnce) break;
      emptyOnce = true;
      if (!pauseFor(emptyRecheckDelay)) break;
      continue;
    }
    // Reached when the listing failed or images remain. The wait doubles each time up to
    // retryMaxDelay and does not fall back after progress.
    if (!pauseFor(pause)) break;
    pause = std::min(pause * 2, retryMaxDelay);
  }

  // Runs however the loop ended, including after a request to stop.
  DecoyVaultStore::cleanupStaleWrappers(wrapperRoot);
  HdiutilVolumeManager::clearQuickLookCache();
}

}  // namespace kavri
