// PrivilegedOps for a tool that runs as root: system calls and the system's
// own btrfs tools, on loops over the whole image file, whose table the tools
// write themselves through the loop device.
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/routes/DriveReadAhead.hpp"
#include "DiskImageCore/routes/FileSystemRepair.hpp"
#include "DiskImageCore/helper/FuseConnection.hpp"
#include "DiskImageCore/bundle/GptOnDisk.hpp"
#include "DiskImageCore/routes/PartitionChanges.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

CommandResult runChecked(const std::string& tool, const std::vector<std::string>& arguments) {
  auto result = runCommand(systemTool(tool), arguments);
  if (!result.ok()) throw DiskImageError(ErrorKind::failed, tool + " failed: " + result.message());
  return result;
}

// Measured on a cold 1 GiB read, 16 MiB of read-ahead gives about a third
// more throughput than the file system's default of 4 MiB.
void widenReadAhead(const std::string& device) {
  const auto superblock = readSuperblock(device);
  if (!superblock) return;
  const auto path = "/sys/fs/btrfs/" + superblock->fsid + "/bdi/read_ahead_kb";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), kDriveReadAheadKiB.data(), kDriveReadAheadKiB.size());
}

// The kernel is told each change directly: starting a partitioning program
// for it costs tens of milliseconds on a loaded machine, on every unlock.
// Any failure is the same plain failure the program's was.
void applyPartitionChange(int disk, const std::string& name, const PartitionChange& change) {
  blkpg_partition partition{};
  partition.start = static_cast<long long>(change.start);
  partition.length = static_cast<long long>(change.length);
  partition.pno = change.number;
  blkpg_ioctl_arg request{};
  request.op = change.kind == PartitionChange::Kind::add      ? BLKPG_ADD_PARTITION
               : change.kind == PartitionChange::Kind::resize ? BLKPG_RESIZE_PARTITION
                                                               : BLKPG_DEL_PARTITION;
  request.datalen = sizeof partition;
  request.data = &partition;
  if (::ioctl(disk, BLKPG, &request) == 0) return;
  const char* verb = change.kind == PartitionChange::Kind::add      ? "add"
                     : change.kind == PartitionChange::Kind::resize ? "resize"
                                                                    : "remove";
  throw DiskImageError(ErrorKind::failed, std::string("cannot ") + verb + " partition " + std::to_string(change.number) +
                                              " of " + name + ": " + errnoText(errno));
}

struct SetUpLoop {
  int index = -1;
  UniqueFd device;  // open for writing, and locked
};

// A loop over the whole file, which the kernel scans for partitions.
//
// udev re-reads the partition table of a disk that is closed after being
// opened for writing (our own LOOP_CONFIGURE's descriptor among them)
// unless the disk is locked, as systemd's block-device locking has it. A
// re-read takes away the partitions updatePartitions adds, and a kernel
// without a GPT reader brings none back: the mount that follows then finds
// no device. So the descriptor stays open and locked, shared, until the
// loop is detached or this process ends, by when its partition is in use.
SetUpLoop setUpLoop(const std::filesystem::path& file, bool readOnly) {
  UniqueFd backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!backing) throwSystemError("cannot open " + file.string(), errno);
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) throwSystemError("cannot open /dev/loop-control", errno);
  bool directIo = true;
  // Another process may take the free device between the two calls: ask
  // again until one is ours.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int index = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (index < 0) throw DiskImageError(ErrorKind::noLoopDevice, "no free loop device: " + errnoText(errno));
    UniqueFd loop(::open(deviceNode(loopName(index)).c_str(), O_RDWR | O_CLOEXEC));
    if (!loop) {
      if (errno == ENOENT || errno == EBUSY) continue;
      throwSystemError("cannot open " + loopName(index), errno);
    }
    if (::flock(loop.get(), LOCK_SH) != 0) throwSystemError("cannot lock " + loopName(index), errno);
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.block_size = kLoopSectorSize;
    config.info.lo_flags = LO_FLAGS_PARTSCAN | (readOnly ? LO_FLAGS_READ_ONLY : 0) | (directIo ? LO_FLAGS_DIRECT_IO : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return SetUpLoop{index, std::move(loop)};
    if (errno == EBUSY) continue;
    // Kernels that refuse direct I/O on this file instead of falling back.
    if (errno == EINVAL && directIo) {
      directIo = false;
      continue;
    }
    throwSystemError("cannot set up " + loopName(index), errno);
  }
  throw DiskImageError(ErrorKind::noLoopDevice, "no free loop device: each one offered was taken by another process first");
}

// Mounts on the folder itself, never through a link at its place, and
// refuses (busy) a folder that is a mount point already.
void mountAt(const std::string& device, const std::filesystem::path& target, bool readOnly) {
  // The folder is held open while it is checked and mounted on, so that a
  // link or a mount put in its place meanwhile is never followed.
  UniqueFd folder(::open(target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throwSystemError("cannot mount at " + target.string(), errno);
  struct statx status {};
  if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    throw DiskImageError(ErrorKind::busy, target.string() + " is in use already");
  const auto at = "/proc/self/fd/" + std::to_string(folder.get());
  const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount(device.c_str(), at.c_str(), "btrfs", flags, nullptr) != 0) {
    const int error = errno;
    // A read-only device cannot replay a log left by an unclean detach;
    // the volume is readable all the same without it.
    if (!readOnly || ::mount(device.c_str(), at.c_str(), "btrfs", flags, "rescue=nologreplay") != 0)
      throwSystemError("cannot mount " + device + " at " + target.string(), error);
  }
  widenReadAhead(device);
}

// Brings the kernel's partitions of the loop in line with its table.
void updatePartitions(int index) {
  const auto name = loopName(index);
  UniqueFd disk(::open(deviceNode(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!disk) throw DiskImageError(ErrorKind::failed, "cannot open " + name + ": " + errnoText(errno));
  const auto table = readGptFrom(disk.get(), deviceSize(name).value_or(0));
  if (!table) throw DiskImageError(ErrorKind::failed, "cannot read the partition table of " + name);
  for (const auto& change : partitionChanges(partitionsOf(name), *table)) applyPartitionChange(disk.get(), name, change);
}

// Drops the kernel's memory of a file-system device that is going away.
void forgetFileSystem(const std::string& device) {
  UniqueFd control(::open("/dev/btrfs-control", O_RDWR | O_CLOEXEC));
  if (!control) return;
  btrfs_ioctl_vol_args arguments{};
  std::strncpy(arguments.name, device.c_str(), sizeof arguments.name - 1);
  // Best effort: a device the kernel never saw is no error worth reporting.
  (void)::ioctl(control.get(), BTRFS_IOC_FORGET_DEV, &arguments);
}

class RootOps final : public PrivilegedOps, FileSystemResizer {
 public:
  int attachLoop(const std::filesystem::path& file, bool readOnly) override {
    auto loop = setUpLoop(file, readOnly);
    const int index = loop.index;
    {
      std::lock_guard hold(heldLock_);
      held_[index] = std::move(loop.device);
    }
    try {
      updatePartitions(index);
    } catch (...) {
      try {
        detachLoop(index);
      } catch (const DiskImageError&) {
        // The partitions' error says more.
      }
      throw;
    }
    return index;
  }

  void detachLoop(int index) override {
    // Our own open descriptor would only defer the detach to its close.
    {
      std::lock_guard hold(heldLock_);
      held_.erase(index);
    }
    for (const auto& partition : partitionsOf(loopName(index))) forgetFileSystem(deviceNode(partition.name));
    UniqueFd loop(::open(deviceNode(loopName(index)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!loop) throwSystemError("cannot open " + loopName(index), errno);
    if (::ioctl(loop.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) throwSystemError("cannot detach " + loopName(index), errno);
  }

  void resizeContainer(int index, std::uint64_t sizeBytes) override {
    // Written through the loop device, whose cache the table is read from
    // again at once.
    const auto name = loopName(index);
    UniqueFd disk(::open(deviceNode(name).c_str(), O_RDWR | O_CLOEXEC));
    if (!disk) throwSystemError("cannot open " + name, errno);
    resizeContainerEntry(disk.get(), name, deviceSize(name).value_or(0), sizeBytes);
    updatePartitions(index);
  }

  void makeFileSystem(const std::string& device, const std::string& label) override {
    // -K: a fresh image reads as zeros already; discarding it would only
    // walk every band.
    runChecked("mkfs.btrfs", {"--quiet", "-K", "-f", "-L", label, device});
  }

  bool picksMountPoints() const override { return false; }

  std::filesystem::path mount(const std::string& device, const std::optional<std::filesystem::path>& folder,
                              bool readOnly) override {
    if (!folder) throw DiskImageError(ErrorKind::usage, "no mount point was chosen for " + device);
    mountAt(device, *folder, readOnly);
    return *folder;
  }

  Unmount unmount(const std::filesystem::path& target, bool lazy) override {
    if (::umount2(target.c_str(), lazy ? MNT_DETACH : 0) == 0) return Unmount::done;
    if (errno == EBUSY) return Unmount::busy;
    if (errno == EINVAL || errno == ENOENT) return Unmount::notMounted;
    throwSystemError("cannot unmount " + target.string(), errno);
  }

  Unmount unmountMount(const std::filesystem::path& mountPoint, long mountId, bool lazy) override {
    // No descriptor may stay open on the mount while it is unmounted (it
    // would keep it busy): the path is checked just before, by mount id.
    struct statx status {};
    if (::statx(AT_FDCWD, mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0)
      return errno == ENOENT ? Unmount::notMounted : Unmount::covered;
    if (!(status.stx_mask & STATX_MNT_ID) || static_cast<long>(status.stx_mnt_id) != mountId) return Unmount::covered;
    if (::umount2(mountPoint.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0) return Unmount::done;
    if (errno == EBUSY) return Unmount::busy;
    if (errno == EINVAL || errno == ENOENT) return Unmount::notMounted;
    throwSystemError("cannot unmount " + mountPoint.string(), errno);
  }

  FileSystemResizer* fileSystemResizer() override { return this; }

  CommandResult resizeFileSystem(const std::filesystem::path& mountPoint, std::uint64_t bytes) override {
    return runCommand(systemTool("btrfs"), {"filesystem", "resize", std::to_string(bytes), mountPoint.string()});
  }

  FileSystemCheck checkFileSystem(const std::string& device, const std::optional<std::filesystem::path>& mountPoint) override {
    if (mountPoint) {
      auto scrub = runCommand(systemTool("btrfs"), {"scrub", "start", "-B", "-r", mountPoint->string()});
      return {verdictOfScrub(scrub), std::move(scrub)};
    }
    auto check = runCommand(systemTool("btrfs"), {"check", "--readonly", device});
    return {verdictOfCheck(check), std::move(check)};
  }

  FileSystemCheck repairFileSystem(const std::string& device) override {
    const auto record = findRecord(device);
    if (const auto refused = repairRefusal(device, record && record->readOnly)) return *refused;
    auto repair = repairBtrfs(device);
    // The kernel may hold the superblock it read before the repair.
    forgetFileSystem(device);
    return repair;
  }

  void abortServer(const std::filesystem::path& serverMount) override {
    const std::filesystem::path connections = "/sys/fs/fuse/connections";
    std::error_code error;
    if (std::filesystem::is_empty(connections, error) && !error)
      (void)::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    abortFuseConnection(serverMount);
  }

 private:
  // The loops this process set up, each locked against udev's re-reads of
  // its partition table (see setUpLoop).
  std::mutex heldLock_;
  std::map<int, UniqueFd> held_;
};

}  // namespace

PrivilegedOps& rootOps() {
  static RootOps ops;
  return ops;
}

}  // namespace kavri::diskimage
