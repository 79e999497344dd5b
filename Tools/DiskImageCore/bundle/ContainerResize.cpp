#include "DiskImageCore/bundle/ContainerResize.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/listing/DiskInfo.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/bundle/ImageLayout.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/bundle/SpaceReport.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

namespace {

struct Target {
  LiveAttachment attachment;
  LivePartition container;
};

Target findContainer(const std::string& deviceName) {
  auto attachment = attachmentOfDevice(deviceName);
  if (!attachment || attachment->container() == nullptr || attachment->container()->info.name != deviceName)
    throw DiskImageError(ErrorKind::notFound, deviceName + " is not the container of an attached image");
  return Target{*attachment, *attachment->container()};
}

std::string noSpace(std::uint64_t requested, std::uint64_t needed) {
  return std::string("Error ") + ToolContract::words::noSpaceCode + ": the container's data does not fit in " + std::to_string(requested) +
         " bytes (it needs at least " + std::to_string(needed) + ")";
}

bool mountedReadOnly(const std::filesystem::path& mountPoint) {
  struct statvfs status {};
  return ::statvfs(mountPoint.c_str(), &status) == 0 && (status.f_flag & ST_RDONLY);
}

// The route's way to resize the mounted file system; a route without one
// fails the resize as one that could not be done.
FileSystemResizer& resizerOf(PrivilegedOps& ops) {
  auto* resizer = ops.fileSystemResizer();
  if (resizer == nullptr)
    throw DiskImageError(ErrorKind::failed,
                         "the file system could not be resized: resizing a mounted drive's file system needs the administrator");
  return *resizer;
}

void shrinkFileSystem(const std::filesystem::path& mountPoint, std::uint64_t target, PrivilegedOps& ops) {
  const auto used = spaceNeededAt(mountPoint);
  const auto needed = used + shrinkMargin(used);
  if (target < needed) throw DiskImageError(ErrorKind::noSpace, noSpace(target, needed));
  // Above that, btrfs itself decides: it moves chunks out of the way, and
  // refuses, changing nothing, when they cannot all be placed.
  const auto result = resizerOf(ops).resizeFileSystem(mountPoint, target);
  if (result.ok()) return;
  if (mountedReadOnly(mountPoint))
    throw DiskImageError(ErrorKind::failed, "the file system stopped writing while it was resized: " + result.message());
  if (result.message().find("No space left") != std::string::npos)
    throw DiskImageError(ErrorKind::noSpace, noSpace(target, needed));
  throw DiskImageError(ErrorKind::failed, "the file system could not be resized: " + result.message());
}

void growFileSystem(const std::filesystem::path& mountPoint, std::uint64_t target, PrivilegedOps& ops) {
  const auto result = resizerOf(ops).resizeFileSystem(mountPoint, target);
  if (!result.ok()) throw DiskImageError(ErrorKind::failed, "the file system could not be resized: " + result.message());
}

// Without the administrator a btrfs can't be resized, so a container that
// holds nothing yet (a new image being limited before its first use) gets a
// new, empty file system of the new size instead; one that holds anything is
// refused. Whether it is empty is seen through a read-only mount, which
// changes nothing.
void remakeEmptyContainer(AttachmentRecord record, const LivePartition& container, std::uint64_t diskBytes,
                          std::uint64_t target, PrivilegedOps& ops) {
  const auto folder = folderOf(record.id);
  const auto looked = ops.mount(container.node(), std::nullopt, true);
  std::error_code error;
  const bool empty = std::filesystem::is_empty(looked, error) && !error;
  ops.unmount(looked, false);
  if (!empty)
    throw DiskImageError(ErrorKind::failed, "the container holds files: only the administrator can resize its file system");
  const auto superblock = readSuperblock(folder.imageFile(), container.info.start);
  if (!superblock) throw DiskImageError(ErrorKind::invalidImage, "the container holds no file system");
  ops.detachLoop(*record.loopIndex);
  resizeContainerEntry(folder.imageFile(), diskBytes, target);
  // The new loop is another binding: the record names it, so that the
  // listing still takes the drive for ours.
  record.loopIndex = ops.attachLoop(folder.imageFile(), false);
  record.loopSequence = loopSequence(*record.loopIndex);
  saveRecord(record);
  ops.makeFileSystem(deviceNode(loopName(*record.loopIndex)), superblock->label);
}

}  // namespace

std::uint64_t shrinkMargin(std::uint64_t minimumSize) { return std::max<std::uint64_t>(64 * kMiB, minimumSize / 20); }

std::uint64_t largestContainer(std::uint64_t diskBytes, std::uint64_t start) {
  const std::uint64_t end = diskBytes > kTableReserve ? (diskBytes - kTableReserve) / kMiB * kMiB : 0;
  return end > start ? end - start : 0;
}

std::uint64_t resizeContainer(const std::string& deviceName, std::uint64_t requestedBytes, PrivilegedOps& ops) {
  const auto found = findContainer(deviceName);
  const auto lock = ImageLock::acquire(found.attachment.record.imagePath);
  // Look again under the lock: the image may have gone meanwhile.
  const auto [attachment, container] = findContainer(deviceName);
  const auto folder = folderOf(attachment.record.id);
  // The image file's size: the loop may cover only the container.
  std::error_code sizeError;
  const auto disk = std::filesystem::file_size(folder.imageFile(), sizeError);
  if (sizeError) throw DiskImageError(ErrorKind::failed, "cannot read the size of the image: " + sizeError.message());
  const auto largest = largestContainer(disk, container.info.start);
  const std::uint64_t target = requestedBytes == 0 ? largest : requestedBytes / kLoopSectorSize * kLoopSectorSize;
  if (target > largest)
    throw DiskImageError(ErrorKind::failed, "the disk has room for a container of at most " + std::to_string(largest) + " bytes");
  if (target == container.info.size) return target;
  if (attachment.record.readOnly) throw DiskImageError(ErrorKind::failed, "the image is attached read-only");

  const bool mounted = !container.mountPoints.empty();
  const auto newEnd = container.info.start + target;
  const bool shrinks = target < container.info.size;
  const auto discardPastEnd = [&, imageFile = folder.imageFile()] {
    // A container that is not mounted is a new image being limited before
    // its first use (callers attach it without mounting for just that): past
    // its new end it holds only what its own file system left there, such as
    // a far superblock copy, so those bands are freed. A mounted volume is
    // never trimmed there: the bands past its end may be another image's.
    if (shrinks && disk > kTableReserve && newEnd < disk - kTableReserve)
      punchHole(imageFile, newEnd, disk - kTableReserve - newEnd);
  };
  if (!mounted && ops.fileSystemResizer() == nullptr) {
    remakeEmptyContainer(attachment.record, container, disk, target, ops);
    discardPastEnd();
    return target;
  }
  const std::filesystem::path mountPoint = mounted ? std::filesystem::path(container.mountPoints.front()) : folder.privateMount();
  if (!mounted) {
    std::filesystem::create_directory(mountPoint);
    ops.mount(container.node(), mountPoint, false);
  }
  const int loop = attachment.loopIndex;
  try {
    if (target < container.info.size) {
      shrinkFileSystem(mountPoint, target, ops);
      ops.resizeContainer(loop, target);
    } else {
      ops.resizeContainer(loop, target);
      try {
        growFileSystem(mountPoint, target, ops);
      } catch (...) {
        // A file system that did not grow keeps a container of its own
        // size: a larger table would make a later resize find its target
        // reached with nothing grown.
        ops.resizeContainer(loop, container.info.size);
        throw;
      }
    }
  } catch (...) {
    if (!mounted) ops.unmount(mountPoint, false);
    throw;
  }
  if (!mounted) {
    ops.unmount(mountPoint, false);
    discardPastEnd();
  }
  return target;
}

}  // namespace kavri::diskimage
