#include "VolumeKit/HdiutilVolumeManager.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <limits>

#include "FenwardenCore/DetachReportLines.hpp"
#include "FenwardenCore/DeviceHolders.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/ProcessHandle.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/DiskTools.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/WriteTroubleListing.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// Whether the disk-image tool lists an image with this device; true when
// the listing cannot be had.
bool listsDevice(const std::string& device) {
  try {
    const auto result = DiskTools().info();
    if (result.exitCode != 0) return true;
    for (const auto& image : DetachFallback::parseImages(result.stdout))
      if (std::find(image.devices.begin(), image.devices.end(), device) != image.devices.end()) return true;
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

int narrowStatus(std::int64_t status) {
  return static_cast<int>(std::clamp<std::int64_t>(status, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// The mount point of the last entity that has one, and the device of the
// first entity that has one.
struct EntityPick {
  std::optional<std::string> mountPoint;
  std::optional<std::string> device;
};

EntityPick pickEntities(const std::vector<ToolListing::Entity>& entities) {
  EntityPick pick;
  for (const auto& entity : entities) {
    if (entity.mountPoint) pick.mountPoint = entity.mountPoint;
    if (!pick.device) pick.device = entity.devEntry;
  }
  return pick;
}

}  // namespace

void HdiutilVolumeManager::create(const fs::path& at, std::int64_t sizeMB, const std::string& volumeName,
                                  const SecureBytes& passphrase) {
  throwIfFailed(DiskTools().create(at, sizeMB, volumeName, passphrase));
}

// After a forced eject the attach checks the container before it mounts
// it, by a set-up of its own: nothing is set up ahead of it.
void HdiutilVolumeManager::attachUnmounted(const fs::path& bundle, const SecureBytes& passphrase, bool readOnly) {
  if (ForcedEjectMarker::isSet()) return;
  DiskTools::AttachOptions unmounted;
  unmounted.readOnly = readOnly;
  unmounted.mount = false;
  try {
    if (DiskTools().attach(bundle, unmounted, passphrase).exitCode != 0) return;
  } catch (...) {
    return;
  }
  const std::lock_guard hold(verdictsLock_);
  setUp_.insert(bundle.string());
}

MountPoint HdiutilVolumeManager::attach(const fs::path& bundle, const std::optional<fs::path>& mountpoint,
                                        const SecureBytes& passphrase, bool readOnly) {
  const auto early = ForcedEjectMarker::isSet() ? checkBeforeMount(bundle, passphrase, readOnly) : std::nullopt;
  const bool setUp = [&] {
    const std::lock_guard hold(verdictsLock_);
    return setUp_.erase(bundle.string()) > 0;
  }();
  MountPoint mounted;
  try {
    // After the check or the set-up ahead, finds the image attached and
    // mounts it.
    mounted = attachMounted(bundle, mountpoint, passphrase, readOnly);
  } catch (...) {
    if (early || setUp) {
      // Named by the image: a failed mount may have let its loop go, and
      // the number may be another drive's by now.
      try {
        DiskTools().detachImage(bundle.string());
      } catch (...) {
      }
    }
    throw;
  }
  if (mounted.devNode) {
    // Also forgets a verdict left by an earlier attach of this device.
    const std::lock_guard hold(verdictsLock_);
    if (early && early->verdict && early->container == *mounted.devNode)
      verdicts_[*mounted.devNode] = *early->verdict;
    else
      verdicts_.erase(*mounted.devNode);
  }
  return mounted;
}

// A failure to attach is left to the attach that follows, which reports it
// as any attach does; an image found mounted already is checked once the
// attach is done, as without the marker.
std::optional<HdiutilVolumeManager::EarlyCheck> HdiutilVolumeManager::checkBeforeMount(const fs::path& bundle,
                                                                                       const SecureBytes& passphrase,
                                                                                       bool readOnly) {
  const DiskTools tools;
  std::optional<std::pair<std::string, std::string>> devices;
  try {
    DiskTools::AttachOptions unmounted;
    unmounted.readOnly = readOnly;
    unmounted.mount = false;
    const auto attached = tools.attach(bundle, unmounted, passphrase);
    if (attached.exitCode != 0 || parseAttachPlist(attached.stdout)) return std::nullopt;
    devices = ContainerLimit::parseNomountAttach(attached.stdout);
  } catch (...) {
    return std::nullopt;
  }
  if (!devices) return std::nullopt;
  EarlyCheck early{devices->second, std::nullopt};
  try {
    early.verdict = checkVerdict(tools.check(early.container).exitCode);
  } catch (...) {
  }
  return early;
}

MountPoint HdiutilVolumeManager::attachMounted(const fs::path& bundle, const std::optional<fs::path>& mountpoint,
                                               const SecureBytes& passphrase, bool readOnly) {
  DiskTools::AttachOptions options;
  options.mountpoint = mountpoint;
  options.readOnly = readOnly;
  const auto result = DiskTools().attach(bundle, options, passphrase);
  throwIfFailed(result);
  if (auto found = parseAttachPlist(result.stdout)) {
    postAttachHardening(found->path);
    return *found;
  }
  if (mountpoint) {
    postAttachHardening(*mountpoint);
    return MountPoint{*mountpoint, std::nullopt};
  }
  throw FenwardenError::hdiutilFailure(0, "Couldn\u2019t find the mount point in hdiutil output");
}

// Attached unmounted and for writing, the container is repaired by the
// check's repair; the attach that follows finds the image attached and
// mounts it. After any failure the image is detached by its path: the
// repair may have set up another loop device for it.
MountPoint HdiutilVolumeManager::repairAndAttach(const fs::path& bundle, const SecureBytes& passphrase) {
  const DiskTools tools;
  const auto detachBundle = [&] {
    try {
      tools.detachImage(bundle.string());
    } catch (...) {
    }
  };
  DiskTools::AttachOptions unmounted;
  unmounted.mount = false;
  const auto attached = tools.attach(bundle, unmounted, passphrase);
  throwIfFailed(attached);
  try {
    const auto devices = ContainerLimit::parseNomountAttach(attached.stdout);
    if (!devices) throw FenwardenError::hdiutilFailure(0, "Couldn\u2019t find the drive\u2019s container in hdiutil output");
    const auto repaired = tools.repair(devices->second);
    if (checkVerdict(repaired.exitCode) == false) throw FenwardenError::fileSystemDamaged();
    if (repaired.exitCode != 0)
      throw FenwardenError::hdiutilFailure(narrowStatus(repaired.exitCode), repaired.stderrString());
    return attachMounted(bundle, std::nullopt, passphrase, false);
  } catch (...) {
    detachBundle();
    throw;
  }
}

void HdiutilVolumeManager::detach(const MountPoint& mount, bool force) {
  detachImage(mount, force);
  clearQuickLookCache();
}

// The programs named as ended are those the tool says it ended: it signals
// them itself, so it knows; a holder that ended by itself meanwhile is not
// one the lock closed.
DetachReport HdiutilVolumeManager::forceDetach(const MountPoint& mount) {
  DetachReport report;
  try {
    const auto said = DetachReportLines::parse(detachImage(mount, true));
    for (const auto& holder : said.ended) report.ended.push_back(VolumeHolder{holder.pid, holder.name});
  } catch (const FenwardenError& error) {
    if (!error.is(FenwardenError::Code::syncFailed) || !error.ejected()) throw;
    report.changesLost = true;
  }
  clearQuickLookCache();
  return report;
}

void HdiutilVolumeManager::detachScratch(const MountPoint& mount, bool force) { detachImage(mount, force); }

std::string HdiutilVolumeManager::detachImage(const MountPoint& mount, bool force) {
  const std::string device = mount.devNode.value_or(mount.path.string());
  const auto result = DetachFallback::hdiutilDetach(device, force, {MountedFS{mount.path.string(), mount.devNode}},
                                                    DetachFallback::fallbackDelay);
  if (!result) throw FenwardenError::volumeBusy();
  if (result->exitCode == 0) return result->stdoutString();
  // A failed write-back is never a busy drive, whatever its words: a normal
  // detach left the drive attached, a forced one ejected it all the same.
  const FenwardenError error = errorFor(*result, force);
  // A normal detach told of the lost changes once goes on the next time,
  // with the same status: the drive is gone then.
  if (error.is(FenwardenError::Code::syncFailed) && !error.ejected() && !error.waitingForSpace() && mount.devNode &&
      !listsDevice(*mount.devNode))
    throw FenwardenError::syncFailed(true, error.stderrText());
  if (error.is(FenwardenError::Code::syncFailed)) throw error;
  // What the tool said still holds the drive travels with the failure, for
  // the lock to tell the user.
  if (error.is(FenwardenError::Code::volumeBusy)) {
    const auto said = DetachReportLines::parse(result->stdoutString());
    throw FenwardenError::volumeHeld(said.holds, said.sealed);
  }
  // Detached from outside meanwhile: the image is gone, which is all a
  // detach asks.
  if (mount.devNode && !listsDevice(*mount.devNode)) return {};
  throw error;
}

std::optional<MountPoint> HdiutilVolumeManager::isAttached(const fs::path& bundle) {
  const auto result = DiskTools().info();
  if (result.exitCode != 0) throw FenwardenError::hdiutilFailure(narrowStatus(result.exitCode), result.stderrString());
  return parseInfoPlist(result.stdout, bundle);
}

std::vector<DriveWriteTrouble> HdiutilVolumeManager::writeTroubles() {
  try {
    const auto result = DiskTools().info();
    if (result.exitCode != 0) return {};
    return WriteTroubleListing::parse(result.stdout);
  } catch (const std::exception&) {
    return {};
  }
}

// Found by what they hold of the volume's file system, in every mount
// namespace the user's processes live in: a sandboxed or containerised
// program keeps its own copy of the mount, which lsof, looking at our
// mount's path, never sees. Only this user's processes can be looked into;
// the drive's mount folder admits no one else.
std::vector<VolumeHolder> HdiutilVolumeManager::holders(const MountPoint& mount) {
  try {
    std::error_code ec;
    const std::string path = fs::canonical(mount.path, ec).string();
    if (ec) return {};
    std::ifstream table("/proc/self/mountinfo");
    std::ostringstream text;
    text << table.rdbuf();
    const auto entries = MountInfo::parse(text.str());
    // The last mount at the path is the one that is seen there.
    const auto top = std::find_if(entries.rbegin(), entries.rend(),
                                  [&](const MountInfo::Entry& e) { return e.mountPoint == path; });
    std::vector<DeviceHolders::Device> devices;
    if (top != entries.rend()) devices = DeviceHolders::devicesOf(path, top->mountId, {top->major, top->minor});
    if (mount.devNode) {
      for (const auto& device : DeviceHolders::devicesMountedFrom({*mount.devNode}))
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    }
    if (devices.empty()) return {};
    std::vector<VolumeHolder> found;
    // A copy of the mount on our own folder, in a namespace made while the
    // drive was mounted, goes with the folder: it holds nothing.
    for (const auto& holder : DeviceHolders::find(devices, DeviceHolders::peerGroups(text.str(), devices),
                                                  DeviceHolders::foldersOf(text.str(), devices))) {
      if (holder.pid > 0) found.push_back(VolumeHolder{holder.pid, holder.command});
    }
    return found;
  } catch (...) {
    return {};
  }
}

std::optional<bool> HdiutilVolumeManager::checkAfterForcedEject(const MountPoint& mount) {
  std::optional<bool> verdict;
  if (mount.devNode) {
    const std::lock_guard hold(verdictsLock_);
    if (const auto kept = verdicts_.find(*mount.devNode); kept != verdicts_.end()) {
      verdict = kept->second;
      verdicts_.erase(kept);
    }
  }
  if (!verdict && !ForcedEjectMarker::isSet()) return std::nullopt;
  // Without a verdict from before the mount, the mounted volume is checked
  // live (only the administrator's tools can).
  if (!verdict && mount.devNode) {
    try {
      verdict = checkVerdict(DiskTools().checkLive(*mount.devNode).exitCode);
    } catch (...) {
    }
  }
  ForcedEjectMarker::clear();
  return verdict;
}

std::optional<bool> HdiutilVolumeManager::checkVerdict(std::int64_t exitCode) {
  if (exitCode == ToolContract::status::success) return true;
  if (exitCode == ToolContract::status::damaged) return false;
  return std::nullopt;
}

void HdiutilVolumeManager::clearQuickLookCache() noexcept {
  try {
    DiskTools().clearPreviewCache();
  } catch (...) {
  }
}

// No backup service on this system takes exclusions (the backup tool only
// checks that the path exists, and its answer was never used), so none is
// started for each attach.
void HdiutilVolumeManager::postAttachHardening(const fs::path& mountPath) noexcept {
  // The desktop search indexer (Tracker) leaves out a folder holding this
  // file, so the drive's file names stay out of its database.
  UniqueFd marker(::open((mountPath / ".trackerignore").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
}

void HdiutilVolumeManager::throwIfFailed(const ProcessResult& result) {
  if (result.exitCode == 0) return;
  throw errorFor(result);
}

// The kind is the status's alone: the words only travel on, for the log.
FenwardenError HdiutilVolumeManager::errorFor(const ProcessResult& result, bool forced) {
  using Kind = ToolContract::ErrorKind;
  const std::string errorText = result.stderrString();
  const int status = narrowStatus(result.exitCode);
  const auto kind = ToolContract::kindOf(status);
  if (!kind) return FenwardenError::hdiutilFailure(status, errorText);
  switch (*kind) {
    case Kind::authentication:
      return FenwardenError::unwrapFailed();
    case Kind::busy:
      return FenwardenError::volumeBusy();
    case Kind::syncFailed:
      return FenwardenError::syncFailed(forced, errorText);
    case Kind::awaitingSpace:
      return FenwardenError::syncFailed(false, errorText, true);
    case Kind::noLoopDevice:
      return FenwardenError::noLoopDevice();
    case Kind::fileSystemDamaged:
      return FenwardenError::fileSystemDamaged();
    case Kind::serviceStopped:
      return FenwardenError::diskServiceStopped();
    case Kind::serviceMissing:
      return FenwardenError::diskServiceMissing();
    // The app has no words of its own for these: the tool's are logged.
    case Kind::usage:
    case Kind::notFound:
    case Kind::invalidImage:
    case Kind::alreadyExists:
    case Kind::noSpace:
    case Kind::unsupported:
    case Kind::notPermitted:
    case Kind::failed:
      break;
  }
  return FenwardenError::hdiutilFailure(status, errorText);
}

std::optional<MountPoint> HdiutilVolumeManager::parseAttachPlist(std::span<const std::uint8_t> output) {
  const auto attached = ToolListing::decodeAttach(output);
  if (!attached || !attached->entities || attached->entities->empty()) return std::nullopt;
  const auto& entities = *attached->entities;
  EntityPick pick = pickEntities(entities);
  if (!pick.mountPoint) return std::nullopt;
  // The device of the volume itself wins over the whole disk's.
  for (const auto& entity : entities) {
    if (entity.mountPoint != pick.mountPoint) continue;
    if (entity.devEntry) pick.device = entity.devEntry;
  }
  return MountPoint{fs::path(*pick.mountPoint), pick.device, attached->latestChangesHidden};
}

std::optional<MountPoint> HdiutilVolumeManager::parseInfoPlist(std::span<const std::uint8_t> output,
                                                               const fs::path& bundle) {
  const auto listing = ToolListing::decodeInfo(output);
  if (!listing) return std::nullopt;
  const std::string wanted = SharedPaths::resolveSymlinks(bundle.string());
  for (const auto& image : listing->images) {
    if (!image.imagePath || SharedPaths::resolveSymlinks(*image.imagePath) != wanted) continue;
    if (!image.entities) return std::nullopt;
    const EntityPick pick = pickEntities(*image.entities);
    if (!pick.mountPoint) return std::nullopt;
    return MountPoint{fs::path(*pick.mountPoint), pick.device};
  }
  return std::nullopt;
}

}  // namespace kavri
