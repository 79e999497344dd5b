// PrivilegedOps for a desktop user: every guarded step goes through the
// desktop's disk service (udisks2), which polkit lets a member of the group
// kavri take on the loops they set up themselves; each call is bounded by the
// client's time-out. The loop covers only the container's byte range of the
// image (its table is read and written in the file), so nothing here needs
// kernel partitions.
//
// The loop's 4096-byte sectors come from the package's udev rule, which
// alone may set them. What the administrator's route does that has no
// counterpart here: a wider read-ahead (its sysfs file is root's), a resize
// of a mounted btrfs (never granted: polkit is told nothing of whose file
// system it would be), a check of a mounted file system (scrubbing is root's)
// and forgetting a btrfs device (root's). An unmounted container is
// checked in the helper's container file, as the loop device's node is root's.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/routes/FileSystemRepair.hpp"
#include "DiskImageCore/helper/FuseConnection.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/service/ServiceTraces.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "DiskImageCore/service/UdisksClient.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAlreadyMounted = "org.freedesktop.UDisks2.Error.AlreadyMounted";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
// mkfs of a large drive takes longer than any other call, and the service
// then mounts it briefly, past a busy udev, to hand it to its owner.
constexpr auto kFormatTimeout = 120s;
// How long a step that must be undone (or a detach) waits for a disk service
// that stopped to run again: the bus starts it on demand, or its supervisor
// restarts it, within seconds.
constexpr auto kServiceReturnWait = 30s;
// How long a LoopSetup that got no answer within the bound is still waited
// for, to undo what a stalled service completes later: as long as a service
// that stopped is given to run again.
constexpr auto kLateAnswerWait = kServiceReturnWait;
// How long a deleted loop may stay bound while something still has it open
// (as long as a detach waits for it).
constexpr auto kLoopReleaseWait = 10s;
// How long a restarted service may take to remove the folder of a mount it
// recorded and no longer finds.
constexpr auto kFolderCleanupWait = 10s;
// How long the service's own brief mount of a new file system may stay.
constexpr auto kTemporaryMountWait = 30s;
// How long a new loop's file system may take to show in the service: udev
// probes it on an event the service may see late (a udevd restarted or
// under load), longer than the service itself waits for its events.
constexpr std::chrono::seconds kFileSystemShowWait = 2 * kServiceDeviceEventWait;

std::string blockObject(int index) { return "/org/freedesktop/UDisks2/block_devices/" + loopName(index); }

int indexOfDevice(const std::string& device) {
  const auto name = deviceName(device);
  const auto index = name ? loopIndexOf(*name) : std::nullopt;
  if (!index) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + device);
  return *index;
}

std::uint64_t fileSize(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) throwSystemError("cannot read " + file.string(), errno);
  return static_cast<std::uint64_t>(status.st_size);
}

// The service hands the loop our descriptor's open flags: one opened with
// O_DIRECT gives a loop with direct I/O, which reads the helper's image
// without a second page cache (several times the random-read speed). A file
// system that refuses O_DIRECT gets the buffered loop it always had.
UniqueFd openBacking(const std::filesystem::path& file, bool readOnly) {
  const int mode = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  UniqueFd backing(::open(file.c_str(), mode | O_DIRECT));
  if (!backing && errno == EINVAL) backing = UniqueFd(::open(file.c_str(), mode));
  if (!backing) throwSystemError("cannot open " + file.string(), errno);
  return backing;
}

std::optional<std::filesystem::path> mountedAt(const std::string& device) {
  for (const auto& entry : MountInfo::read())
    if (entry.source == device && entry.root == "/") return entry.mountPoint;
  return std::nullopt;
}

// A step the user must always be able to take (a detach, or undoing a
// half-done attach): when the service stopped with it in hand, or is not
// running, it is taken again once the service runs again.
template <typename Step>
void onceServiceRuns(Step step, const std::function<void()>& onRestart = [] {}) {
  try {
    step(UdisksClient());
  } catch (const UdisksError& e) {
    if (!e.serviceGone()) throw;
    UdisksClient udisks;
    if (!udisks.waitForService(kServiceReturnWait)) throw;
    onRestart();
    step(std::move(udisks));
  }
}

// Whether the service made the folder for its mount (under /media/<user>,
// or /run/media/<user> where it is configured so).
bool madeByService(const std::filesystem::path& mountPoint) {
  const auto users = mountPoint.parent_path().parent_path();
  return users == "/media" || users == "/run/media";
}

// Whether the service records the loop as set up by the caller and will go
// on doing so through the unmount, so that the caller can delete it after.
// Only then may an unmount of ours keep the loop. The service looks again at
// a loop as it unmounts it, and forgets one that no longer prints the file
// it noted (a helper's mount taken away prints "/image"); until that look
// its answer still names the caller, so the file it noted is held against
// the one the kernel prints now. The binding is the same one throughout.
bool keepsRecordAsOurs(UdisksClient& udisks, int index) {
  const auto binding = loopSequence(index);
  if (!binding) return false;
  LoopRecord record;
  try {
    record = udisks.loopRecord(blockObject(index));
  } catch (const UdisksError&) {
    return false;
  }
  const auto printed = loopBackingFile(index);
  return record.setupByUid == ::getuid() && printed && *printed == record.backingFile &&
         loopSequence(index) == binding;
}

PrivilegedOps::Unmount unmountThroughService(const std::string& source, bool force,
                                             const std::optional<std::filesystem::path>& mountPoint = std::nullopt) {
  const auto index = indexOfDevice(source);
  bool restarted = false;
  const auto result = [&] {
    try {
      onceServiceRuns([&](UdisksClient udisks) {
        // An unmount of our own keeps the loop: the caller mounts it again
        // (a repair, the limit, a read-only retry) or deletes it itself. The
        // loop clears itself only when its file system goes some other way,
        // or when the caller could not delete it after.
        bool keptForUs = false;
        if (keepsRecordAsOurs(udisks, index)) {
          try {
            udisks.setAutoclear(blockObject(index), false);
            keptForUs = true;
          } catch (const UdisksError&) {
            // The service forgot it meanwhile: it keeps clearing itself.
          }
        }
        try {
          udisks.unmount(blockObject(index), force);
        } catch (const UdisksError&) {
          // Still mounted (busy, say), the loop must go on clearing itself:
          // the file system may yet go some other way, perhaps after the
          // service has forgotten whose the loop is.
          if (keptForUs && mountedAt(source)) {
            try {
              udisks.setAutoclear(blockObject(index), true);
            } catch (const UdisksError&) {
              // The service went or forgot the loop: its failure is the
              // unmount's to tell.
            }
          }
          throw;
        }
      }, [&] { restarted = true; });
      return PrivilegedOps::Unmount::done;
    } catch (const UdisksError& e) {
      if (e.kind() == ErrorKind::busy) return PrivilegedOps::Unmount::busy;
      if (e.kind() == ErrorKind::notFound) return PrivilegedOps::Unmount::notMounted;
      // A loop that cleared itself once its file system went (a service
      // that stopped with the unmount done) shows no file system any more.
      const bool gone = e.name() == kUnknownInterface || e.name() == kUnknownObject || e.name() == kUnknownMethod;
      if (gone && !mountedAt(source)) return PrivilegedOps::Unmount::notMounted;
      throw;
    }
  }();
  // A service that stopped with the unmount in hand leaves its folder to its
  // next start: the drive must not come back beside it.
  if (restarted && result != PrivilegedOps::Unmount::busy && mountPoint && madeByService(*mountPoint))
    waitForFolderRemoval(*mountPoint, std::chrono::steady_clock::now() + kFolderCleanupWait);
  return result;
}

void deleteLoopThroughService(int index) {
  const auto binding = loopSequence(index);
  DeviceEventWatch events;
  // A service that stopped after it let the loop go may, once restarted,
  // still list it from udev's stale view; asking it again would be refused,
  // since no file of the caller's backs the loop any more. The kernel's own
  // word on the loop decides.
  const auto letGo = [&] { return loopSequence(index) != binding; };
  try {
    onceServiceRuns([&](UdisksClient udisks) {
      if (!letGo()) udisks.deleteLoop(blockObject(index));
    });
  } catch (const UdisksError& e) {
    // A loop set to clear itself goes as its last opener (udev's probe after
    // the unmount, say) lets go, and the service may have forgotten it
    // meanwhile: it is waited for rather than deleted.
    const bool clearsItself = readLine("/sys/block/" + loopName(index) + "/loop/autoclear") == "1";
    if (e.notAuthorized() && clearsItself && binding)
      waitUntilLoopLetGo(events, index, *binding, std::chrono::steady_clock::now() + kLoopReleaseWait);
    // One the service no longer records as the caller's (it stopped before
    // writing down who asked) is the administrator's to free.
    if (e.notAuthorized() && !clearsItself && !letGo())
      throw DiskImageError(ErrorKind::failed, loopName(index) +
                                                  " stays bound: the disk service no longer records it as set up by "
                                                  "you, so only the administrator can free it (losetup -d /dev/" +
                                                  loopName(index) + ")");
    // Gone already, as the administrator's route finds a loop unbound.
    if (e.name() != kUnknownObject && e.name() != kUnknownMethod && !(e.notAuthorized() && letGo())) throw;
  }
  // The service answers once it asked the kernel to let go; the kernel lets
  // go when the last opener (udev's probe, say) closes the device, and says
  // so with an event.
  if (binding) waitUntilLoopLetGo(events, index, *binding, std::chrono::steady_clock::now() + kLoopReleaseWait);
}

// A step the service never answered may have been done all the same: the
// error stays the caller's, after what was done is undone.
template <typename Step, typename Undo>
auto undoneWhenUnanswered(Step step, Undo undo) {
  try {
    return step();
  } catch (const UdisksError& e) {
    if (e.timedOut() || e.serviceGone()) {
      try {
        undo();
      } catch (const DiskImageError&) {
        // The step's own error says more; a detach tries the undoing again.
      }
    }
    throw;
  }
}

void refuseWithoutDeviceManager() {
  // The service would make the loop, then wait for udev (in vain, or not,
  // as its events come or not) and may leave it; and the drive would go
  // without the system's rules for its device.
  if (!deviceManagerRunning())
    throw DiskImageError(ErrorKind::serviceMissing,
                         "the device manager (systemd-udevd) is not running; the disk service needs it");
}

// The user's own FUSE mount (the helper's) comes off through the mount
// helper that mounted it.
PrivilegedOps::Unmount unmountFuse(const std::filesystem::path& target, bool lazy) {
  std::vector<std::string> arguments{"-u", "-q"};
  if (lazy) arguments.emplace_back("-z");
  arguments.push_back(target.string());
  const auto result = runCommand(systemTool("fusermount3"), arguments);
  if (result.ok()) return PrivilegedOps::Unmount::done;
  if (result.message().find("busy") != std::string::npos) return PrivilegedOps::Unmount::busy;
  throw DiskImageError(ErrorKind::failed, "cannot unmount " + target.string() + ": " + result.message());
}

// Every mount of the device, taken off through the service: what a Mount or
// Format the service never answered left behind.
void unmountServiceLeftovers(const std::string& device) {
  // A file system mounted twice comes off one mount at a time.
  for (int round = 0; round < 4 && mountedAt(device); ++round)
    if (unmountThroughService(device, true) != PrivilegedOps::Unmount::done) break;
}

// A Format ends with the service's own brief mount of the new file system,
// which it may take off only after answering: a Mount in that moment is
// refused as AlreadyMounted. It is made once that mount has gone.
std::filesystem::path mountAfterServiceLetGo(const std::string& device, const std::string& block, const MountMode& mode) {
  const auto deadline = std::chrono::steady_clock::now() + kTemporaryMountWait;
  for (;;) {
    MountTableWatch changes;
    const auto where = mountedAt(device);
    if (!where || !isServiceTemporaryMount(*where)) return UdisksClient().mount(block, mode);
    if (!changes.wait(deadline))
      throw DiskImageError(ErrorKind::failed, "cannot mount " + device +
                                                  ": the disk service still has it mounted at " + where->string());
  }
}

// The service keeps who set a loop up in a record of its own, which it drops
// when the loop's backing file no longer prints the path it noted (the
// helper's mount taken away lazily prints "/image"), or never writes when it
// stops at the wrong moment; its owner could then no longer delete it. Set to
// clear itself, the loop goes on its own once its file system is unmounted
// and nothing else holds it, whatever the service remembers. A mounted
// volume holds it open, so the loop stays until then.
void clearOnceUnmounted(const std::string& block) {
  try {
    UdisksClient().setAutoclear(block);
  } catch (const UdisksError&) {
    // The detach deletes the loop itself, while the service still knows it.
  }
}

// Whether the service is to show a file system on the loop: what the helper
// serves at the container's start, read through the user's own file (the
// device node is root's). A damaged one is told at once; one the tools can't
// look at is waited for.
bool showsFileSystemSoon(const std::string& device) {
  const auto record = findRecord(device);
  if (!record) return true;
  const auto container = folderOf(record->id).containerFile();
  return ::access(container.c_str(), R_OK) != 0 || readSuperblock(container, 0).has_value();
}

void awaitFileSystem(const std::string& device, const std::string& block) {
  if (!showsFileSystemSoon(device)) return;
  const auto since = std::chrono::steady_clock::now();
  if (UdisksClient().waitForInterface(block, "org.freedesktop.UDisks2.Filesystem", kFileSystemShowWait)) return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  throw DiskImageError(ErrorKind::failed, "cannot mount " + device +
                                              ": the disk service showed no file system on it after waiting " +
                                              std::to_string(waited.count()) + " s for the device manager's probe");
}

// Mounted, other than by the service's own brief mount of a new file system.
bool mountedToStay(const std::string& device) {
  for (const auto& entry : MountInfo::read())
    if (entry.source == device && entry.root == "/" && !isServiceTemporaryMount(entry.mountPoint)) return true;
  return false;
}

// Sets the loop to clear itself as soon as the kernel's table shows its file
// system mounted, which holds the loop open from then on: beside the Mount
// call, whose answer waits about as long again for the service's own view
// of the mount. Never earlier: a loop set so while nothing holds it goes at
// the next close of a probe.
class ClearWhenMounted {
 public:
  ClearWhenMounted(std::string device, std::string block) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!wake_) return;
    thread_ = std::thread([this, device = std::move(device), block = std::move(block)] {
      const auto deadline = std::chrono::steady_clock::now() + kServiceReturnWait;
      try {
        for (;;) {
          MountTableWatch changes;
          if (mountedToStay(device)) {
            clearOnceUnmounted(block);
            set_ = true;
            return;
          }
          if (!changes.wait(deadline, wake_.get())) return;
        }
      } catch (...) {
        // The caller sets it once the Mount has answered.
      }
    });
  }
  ClearWhenMounted(const ClearWhenMounted&) = delete;
  ClearWhenMounted& operator=(const ClearWhenMounted&) = delete;
  ~ClearWhenMounted() { finish(); }

  // Once the Mount has answered: stops watching; whether the loop was set.
  bool finish() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    return set_;
  }

 private:
  UniqueFd wake_;
  std::atomic<bool> set_{false};
  std::thread thread_;
};

class ServiceOps final : public PrivilegedOps {
 public:
  int attachLoop(const std::filesystem::path& file, bool readOnly) override {
    const auto range = readContainerRange(file, fileSize(file));
    if (!range) throw DiskImageError(ErrorKind::invalidImage, "the image holds no partition to mount");
    refuseWithoutDeviceManager();
    // Opened here, with the user's own rights: the service loops only what
    // its caller could open.
    UniqueFd backing = openBacking(file, readOnly);
    // The service sets the loop up first and then waits for udev: a call it
    // never answered may have left one over the image. One that stalled
    // after taking the call up may still make it later: its answer is
    // waited for (the helper still serves, so the loop is found by its
    // file), and past that wait the call is hung up, so that a service that
    // takes it up only then finds no caller to act for.
    UdisksClient udisks;
    const auto undoLoops = [&] {
      for (const int index : loopsOver(file, range->offset)) deleteLoopThroughService(index);
    };
    const auto object = undoneWhenUnanswered(
        [&] { return udisks.loopSetup(backing.get(), LoopRange{range->offset, range->size, readOnly}); },
        [&] {
          undoLoops();
          udisks.awaitLateAnswer(kLateAnswerWait);
          undoLoops();
        });
    // The service names a block's object after its kernel name: no further
    // call, which could fail with the loop made and no one to undo it.
    const auto name = deviceName(std::filesystem::path(object).filename().string());
    if (const auto index = name ? loopIndexOf(*name) : std::nullopt) return *index;
    return indexOfDevice(UdisksClient().deviceOf(object));
  }

  void detachLoop(int index) override { deleteLoopThroughService(index); }

  void resizeContainer(int index, std::uint64_t sizeBytes) override {
    const auto backing = loopBackingFile(index);
    if (!backing) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + loopName(index));
    resizeContainerEntry(*backing, fileSize(*backing), sizeBytes);
  }

  void makeFileSystem(const std::string& device, const std::string& label) override {
    refuseWithoutDeviceManager();
    const auto block = blockObject(indexOfDevice(device));
    // Unanswered, the service may still have its brief mount of the new file
    // system in place: it goes, so the loop can be let go.
    undoneWhenUnanswered([&] { UdisksClient(kFormatTimeout).formatBtrfs(block, label); },
                         [&] { unmountServiceLeftovers(device); });
  }

  bool picksMountPoints() const override { return true; }

  std::filesystem::path mount(const std::string& device, const std::optional<std::filesystem::path>& folder,
                              bool readOnly) override {
    if (folder)
      throw DiskImageError(ErrorKind::usage, "cannot mount at " + folder->string() +
                                                 ": the desktop's disk service chooses where drives are mounted");
    const auto block = blockObject(indexOfDevice(device));
    awaitFileSystem(device, block);
    const auto mountOnce = [&](const MountMode& mode) {
      // A read-only mount the kernel refuses is tried again: its loop must
      // not clear itself at a brief mount of the first try.
      std::optional<ClearWhenMounted> early;
      if (!mode.readOnly) early.emplace(device, block);
      auto where = undoneWhenUnanswered([&] { return mountAfterServiceLetGo(device, block, mode); },
                                        [&] { unmountServiceLeftovers(device); });
      if (!early || !early->finish()) clearOnceUnmounted(block);
      return where;
    };
    try {
      return mountOnce({readOnly, false});
    } catch (const UdisksError& e) {
      // The desktop may mount a loop its user set up as soon as it appears.
      if (e.name() == kAlreadyMounted)
        if (auto where = mountedAt(device)) return *where;
      // A refusal or a service that does not answer would say the same again.
      if (!readOnly || e.notAuthorized() || e.timedOut() || e.serviceGone()) throw;
    }
    // A read-only device cannot replay a log left by an unclean detach;
    // the volume is readable all the same without it.
    return mountOnce({true, true});
  }

  Unmount unmount(const std::filesystem::path& target, bool lazy) override {
    std::optional<MountInfo::Entry> found;
    for (auto& entry : MountInfo::read())
      if (entry.mountPoint == target.string()) found = std::move(entry);
    if (!found) return Unmount::notMounted;
    if (found->fsType.rfind("fuse", 0) == 0) return unmountFuse(target, lazy);
    return unmountThroughService(found->source, lazy, target);
  }

  Unmount unmountMount(const std::filesystem::path& mountPoint, long mountId, bool lazy) override {
    struct statx status {};
    if (::statx(AT_FDCWD, mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0)
      return errno == ENOENT ? Unmount::notMounted : Unmount::covered;
    if (!(status.stx_mask & STATX_MNT_ID) || static_cast<long>(status.stx_mnt_id) != mountId) return Unmount::covered;
    for (const auto& entry : MountInfo::read())
      if (entry.mountId == mountId) return unmountThroughService(entry.source, lazy, mountPoint);
    return Unmount::notMounted;
  }

  FileSystemResizer* fileSystemResizer() override { return nullptr; }

  FileSystemCheck checkFileSystem(const std::string& device,
                                  const std::optional<std::filesystem::path>& mountPoint) override {
    if (mountPoint)
      return {CheckVerdict::notChecked,
              CommandResult{1, {}, "checking the mounted " + device + " needs the administrator"}};
    // The loop is the container: the attachment it belongs to serves the
    // same bytes in a file of the user's own.
    const auto record = findRecord(device);
    if (!record) return {CheckVerdict::notChecked, CommandResult{1, {}, "Could not find disk: " + device}};
    auto check = runCommand(systemTool("btrfs"), {"check", "--readonly", folderOf(record->id).containerFile().string()});
    return {verdictOfCheck(check), std::move(check)};
  }

  // In the helper's container file, as the check (FileSystemRepair.hpp).
  FileSystemCheck repairFileSystem(const std::string& device) override {
    const auto record = findRecord(device);
    if (!record) return {CheckVerdict::notChecked, CommandResult{1, {}, "Could not find disk: " + device}};
    if (const auto refused = repairRefusal(device, record->readOnly)) return *refused;
    return repairInContainerFile(*record, *this);
  }

  // The connection's control files belong to the user who mounted it; the
  // system mounts their folder at start-up.
  void abortServer(const std::filesystem::path& serverMount) override { abortFuseConnection(serverMount); }
};

}  // namespace

PrivilegedOps& serviceOps() {
  static ServiceOps ops;
  return ops;
}

PrivilegedOps& toolOps() { return ::geteuid() == 0 ? rootOps() : serviceOps(); }

}  // namespace kavri::diskimage
