#include "VolumeKit/DetachFallback.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <regex>

#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/ProcessHandle.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/DiskTools.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/ToolPaths.hpp"
#include "VolumeKit/VaultContainer.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

long msSince(SteadyClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

const char* boolText(bool value) { return value ? "true" : "false"; }

void logDetach(const std::string& line) { Log::system("detach", line); }

// Whether the waits of a detach's tool are still told to whoever asked for
// the detach.
struct WaitTelling {
  std::mutex lock;
  bool current = true;
};

// The disk-image tool's listing; absent when it cannot run or fails.
std::optional<std::vector<ImageEntry>> listImages() {
  try {
    const auto result = DiskTools().info();
    if (result.exitCode != 0) return std::nullopt;
    return DetachFallback::parseImages(result.stdout);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const ImageEntry* findByPath(const std::vector<ImageEntry>& images, const std::string& imagePath) {
  for (const auto& image : images)
    if (image.imagePath == imagePath) return &image;
  return nullptr;
}

FallbackDecision fallbackStep(const std::string& device, bool force, const std::vector<MountedFS>& mounts,
                              SteadyClock::time_point start) {
  logDetach("detach fallback: DA not done after " + std::to_string(msSince(start)) + "ms dev=" + device +
            " force=" + boolText(force));
  DetachFallback::stuck().mark(std::chrono::system_clock::now());

  const auto images = mounts.empty() ? std::vector<ImageEntry>{} : listImages().value_or(std::vector<ImageEntry>{});
  bool busy = false;
  bool notPermitted = false;
  for (const auto& entry : mounts) {
    switch (DetachFallback::tryUnmount(entry, force, images)) {
      case DetachFallback::DirectUnmount::unmounted: break;
      case DetachFallback::DirectUnmount::busy: busy = true; break;
      case DetachFallback::DirectUnmount::notPermitted: notPermitted = true; break;
    }
  }
  if (notPermitted && !busy) {
    // A desktop user's volumes are mounted by the disk service, and the
    // kernel lets only the service take them down. The tool's detach under
    // way does that through the service, with the service's own bounds; a
    // slow one (a long final sync) is not a busy volume, and ending the
    // helper under it would throw its last writes away.
    logDetach("detach fallback: unmount(2) not permitted, the disk service's unmount is awaited at " +
              std::to_string(msSince(start)) + "ms");
    return FallbackDecision::keepWaiting;
  }
  logDetach(std::string("detach fallback: unmount(2) ") + (busy ? "busy" : "ok") + " at " +
            std::to_string(msSince(start)) + "ms");
  if (busy && !force) return FallbackDecision::giveUpBusy;

  const bool killed = DetachFallback::killImageHelper(device, mounts, DetachFallback::helperKillTimeout);
  logDetach(std::string("detach fallback: helper ") +
            (killed ? "killed, device gone" : "not killed, waiting for hdiutil") + " at " +
            std::to_string(msSince(start)) + "ms");
  return killed ? FallbackDecision::resolved : FallbackDecision::keepWaiting;
}

}  // namespace

std::optional<WallTime> StuckClock::last() const {
  std::lock_guard<std::mutex> guard(lock_);
  return last_;
}

void StuckClock::mark(WallTime at) {
  std::lock_guard<std::mutex> guard(lock_);
  last_ = at;
}

StuckClock& DetachFallback::stuck() {
  static StuckClock clock;
  return clock;
}

double DetachFallback::effectiveDelay(bool force, double fallbackAfter, std::optional<WallTime> lastStuck,
                                      WallTime now) {
  if (force && lastStuck && std::chrono::duration<double>(now - *lastStuck).count() < stuckWindow) return 0;
  return fallbackAfter;
}

std::optional<ProcessResult> DetachFallback::hdiutilDetach(const std::string& device, bool force,
                                                           const std::vector<MountedFS>& mounts,
                                                           double fallbackAfter) {
  const double delay =
      effectiveDelay(force, fallbackAfter, force ? stuck().last() : std::nullopt, std::chrono::system_clock::now());

  const auto start = SteadyClock::now();
  logDetach("detach begin dev=" + device + " force=" + boolText(force) + " fallbackAfter=" + std::to_string(delay) +
            "s");
  auto telling = std::make_shared<WaitTelling>();
  auto outcome = withFallback<ProcessResult>(
      delay,
      [tools = DiskTools(), device, force, telling, listen = ProcessRunner::ServiceWaitScope::current()] {
        // The detach runs on a thread of its own; its waits are told to
        // whoever asked for it, only while they still speak for this detach.
        const ProcessRunner::ServiceWaitScope scope([telling, listen](int secondsLeft) {
          std::lock_guard<std::mutex> guard(telling->lock);
          if (telling->current && listen) listen(secondsLeft);
        });
        return tools.detach(device, force);
      },
      [&] { return fallbackStep(device, force, mounts, start); });
  {
    // Once the fallback has settled the detach, the tool left running under
    // it no longer speaks for the drive: a late wait would be told after
    // the drive was reported locked. Taking the lock lets a line being told
    // right now go out first.
    std::lock_guard<std::mutex> guard(telling->lock);
    telling->current = false;
  }

  using Kind = Outcome<ProcessResult>::Kind;
  switch (outcome.kind) {
    case Kind::resolvedByFallback:
      logDetach("detach resolved by fallback in " + std::to_string(msSince(start)) + "ms dev=" + device);
      return ProcessResult{};
    case Kind::gaveUpBusy:
      logDetach("detach gave up (busy) after " + std::to_string(msSince(start)) + "ms dev=" + device);
      return std::nullopt;
    case Kind::finished:
      break;
  }
  auto& result = *outcome.result;
  logDetach("detach done via DA in " + std::to_string(msSince(start)) + "ms dev=" + device +
            " exit=" + (result.ok() ? std::to_string(result.value().exitCode) : std::string("error")));
  return std::move(result).value();
}

DetachFallback::UnmountPlan DetachFallback::planUnmount(const MountedFS& entry,
                                                        const std::optional<std::string>& resolvedPath,
                                                        const std::optional<MountInfo::Entry>& holding,
                                                        std::uint32_t owner, std::uint32_t currentUser) {
  if (!resolvedPath || !holding) return UnmountPlan::nothingMounted;
  // Only a folder on some other file system is left at the path.
  if (holding->mountPoint != *resolvedPath) return UnmountPlan::nothingMounted;
  if (owner != currentUser) return UnmountPlan::refuse;
  if (entry.device && holding->source != *entry.device) return UnmountPlan::refuse;
  return UnmountPlan::unmount;
}

std::uint32_t DetachFallback::mountOwner(const std::string& resolvedPath, const std::vector<ImageEntry>& images) {
  for (const auto& image : images) {
    for (const auto& mount : image.mounts) {
      if (mount.path == resolvedPath || SharedPaths::resolveSymlinks(mount.path) == resolvedPath)
        return image.ownerUID.value_or(0);
    }
  }
  return 0;
}

bool DetachFallback::unmountDirectly(const MountedFS& entry, bool force) {
  return unmountDirectly(entry, force, listImages().value_or(std::vector<ImageEntry>{}));
}

bool DetachFallback::unmountDirectly(const MountedFS& entry, bool force, const std::vector<ImageEntry>& images) {
  return tryUnmount(entry, force, images) == DirectUnmount::unmounted;
}

DetachFallback::DirectUnmount DetachFallback::tryUnmount(const MountedFS& entry, bool force,
                                                         const std::vector<ImageEntry>& images) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(entry.path, ec);
  const std::optional<std::string> resolved = ec ? std::nullopt : std::optional<std::string>(canonical.string());
  const auto holding = resolved ? MountInfo::containing(MountInfo::read(), *resolved) : std::nullopt;
  const auto owner = resolved ? mountOwner(*resolved, images) : 0;
  switch (planUnmount(entry, resolved, holding, owner, ::getuid())) {
    case UnmountPlan::nothingMounted:
      return DirectUnmount::unmounted;
    case UnmountPlan::refuse:
      return DirectUnmount::busy;
    case UnmountPlan::unmount:
      break;
  }
  if (::umount2(resolved->c_str(), (force ? MNT_FORCE : 0) | UMOUNT_NOFOLLOW) == 0) return DirectUnmount::unmounted;
  return errno == EPERM ? DirectUnmount::notPermitted : DirectUnmount::busy;
}

bool DetachFallback::isKavriImage(const std::string& imagePath) {
  const std::string root = SharedPaths::resolveSymlinks(DecoyVaultStore::wrapperRoot().string()) + "/";
  if (imagePath.compare(0, root.size(), root) == 0) return true;
  return VaultContainer::isVaultContainer(imagePath);
}

bool DetachFallback::helperMayBeEnded(std::int32_t helper, const ImageEntry& image, const std::string& device,
                                      const std::optional<std::string>& command, std::uint32_t currentUser) {
  if (helper < 2) return false;
  if (image.helperPID != helper) return false;
  if (image.diskimages2 != false) return false;
  if (image.ownerUID != currentUser) return false;
  if (std::find(image.devices.begin(), image.devices.end(), device) == image.devices.end()) return false;
  if (!isKavriImage(image.imagePath)) return false;
  if (!command) return false;
  // The kernel keeps the first 15 bytes of the program's file name.
  return *command == ToolPaths::current().diskImageHelper.filename().string().substr(0, 15);
}

bool DetachFallback::deviceGone(const std::string& device) {
  static const std::regex loopDevice("^/dev/loop([0-9]+)(p[0-9]+)?$");
  std::smatch match;
  if (std::regex_match(device, match, loopDevice)) {
    std::error_code ec;
    return !fs::exists("/sys/block/loop" + match[1].str() + "/loop/backing_file", ec);
  }
  return ::access(device.c_str(), F_OK) != 0;
}

bool DetachFallback::killImageHelper(const std::string& device, const std::vector<MountedFS>& mounts, double timeout) {
  const auto first = listImages();
  if (!first) return false;
  const auto image = std::find_if(first->begin(), first->end(), [&](const ImageEntry& e) {
    return std::find(e.devices.begin(), e.devices.end(), device) != e.devices.end();
  });
  if (image == first->end() || !image->helperPID) return false;
  const std::int32_t helper = *image->helperPID;

  for (const auto& own : image->mounts) {
    if (std::find(mounts.begin(), mounts.end(), own) == mounts.end()) unmountDirectly(own, true, *first);
  }

  // Held before the checks: the listing, which names a helper only while the
  // process with its recorded pid and start time runs, and the name then
  // speak of the process the signal reaches, even if the pid is reused
  // meanwhile. The helper is not dumpable (it holds a key, and the package
  // gives it capabilities), so its user cannot read its /proc/PID/exe.
  const auto process = ProcessHandle::open(helper);
  if (!process) return false;
  const auto second = listImages();
  if (!second) return false;
  const ImageEntry* again = findByPath(*second, image->imagePath);
  if (again == nullptr) return false;
  if (!helperMayBeEnded(helper, *again, device, process->command(), ::getuid())) return false;

  if (!process->signal(SIGKILL)) return false;
  ForcedEjectMarker::set();

  const std::string imagePath = again->imagePath;
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeout));
  do {
    if (deviceGone(device)) {
      const auto listing = listImages();
      if (listing && findByPath(*listing, imagePath) == nullptr) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (SteadyClock::now() < deadline);
  return false;
}

std::vector<ImageEntry> DetachFallback::parseImages(std::span<const std::uint8_t> infoPlist) {
  return imagesOf(ToolListing::decodeInfo(infoPlist).value_or(ToolListing::Info{}));
}

std::vector<ImageEntry> DetachFallback::imagesOf(const ToolListing::Info& listing) {
  std::vector<ImageEntry> entries;
  for (const auto& image : listing.images) {
    if (!image.imagePath) continue;
    ImageEntry entry;
    entry.imagePath = SharedPaths::resolveSymlinks(*image.imagePath);
    entry.helperPID = image.helperPid;
    entry.diskimages2 = image.diskimages2;
    entry.ownerUID = image.ownerUid;
    for (const auto& entity : image.entities.value_or(std::vector<ToolListing::Entity>{})) {
      if (entity.devEntry) entry.devices.push_back(*entity.devEntry);
      if (entity.mountPoint) entry.mounts.push_back(MountedFS{*entity.mountPoint, entity.devEntry});
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> DetachFallback::processPath(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

}  // namespace kavri
