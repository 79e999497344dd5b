/*
 * Answers a query about one device by combining three views: sysfs for its size and disk, the
 * mount table for paths, and the live attachments for what belongs to a drive. A caller's target
 * goes through resolveDevice first, and the name it yields goes to diskInfo, which finds the
 * attachment itself. The property list grows in stages and is returned early once no further keys
 * apply.
 */
#include "DiskImageCore/listing/DiskInfo.hpp"

#include <filesystem>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/listing/ImageListing.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

namespace key = ToolContract::key;

// A target that already names a device needs no look at the mount table. A path is made canonical
// first, since mount points are compared as exact strings, so a link to a mount point also
// matches.
std::optional<std::string> resolveDevice(const std::string& target) {
  if (auto name = deviceName(target)) return name;
  std::error_code error;
  const auto path = std::filesystem::weakly_canonical(target, error);
  if (error) return std::nullopt;
  // Mounts whose source is not under /dev/ are passed over, as they have no block device to
  // report.
  for (const auto& mount : MountInfo::read())
    if (mount.mountPoint == path.string() && mount.source.rfind("/dev/", 0) == 0) return deviceName(mount.source);
  return std::nullopt;
}

std::optional<LiveAttachment> attachmentOfDevice(const std::string& name) {
  const auto index = loopIndexOf(name);
  if (!index) return std::nullopt;
  for (auto& attachment : liveAttachments())
    if (attachment.loopIndex == *index) return attachment;
  return std::nullopt;
}

Plist diskInfo(const std::string& name) {
  const auto size = deviceSize(name);
  if (!size) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + name);
  const auto attachment = attachmentOfDevice(name);
  const auto* container = attachment ? attachment->container() : nullptr;
  // On the disk service's route the loop is the container itself: it
  // answers as the container, with the loop as its own whole disk.
  const auto wholeDisk = wholeDiskOf(name);
  // With loop3 as container, the parent of loop3 is loop3. With container loop3p1, the names
  // differ, so loop3 has no parent and loop3p1 has loop3.
  const bool loopIsContainer = !wholeDisk && container && container->info.name == name;
  const auto parent = loopIsContainer ? std::optional(name) : wholeDisk;
  auto info = Plist::dict()
                  .set(key::deviceIdentifier, name)
                  .set(key::deviceNode, deviceNode(name))
                  .set(key::wholeDisk, !wholeDisk)
                  .set(key::totalSize, *size)
                  .set(key::size, *size);
  if (attachment) info.set(key::writableMedia, !attachment->record.readOnly);
  // Only a whole disk that is not itself the container ends here, without parent or offset keys.
  if (!parent) {
    if (attachment) info.set(key::content, ToolContract::hint::wholeDisk).set(key::diskMountPoint, "");
    return info;
  }
  info.set(key::parentWholeDisk, *parent);
  if (loopIsContainer) {
    info.set(key::partitionOffset, container->info.start);
  } else {
    for (const auto& partition : partitionsOf(*parent))
      if (partition.name == name) info.set(key::partitionOffset, partition.start);
  }
  std::string mountPoint;
  if (!attachment) {
    info.set(key::diskMountPoint, mountPoint);
    return info;
  }
  // The mount point stays empty for an unmounted partition; of several mounts, the first is
  // reported.
  for (const auto& partition : attachment->partitions) {
    if (partition.info.name != name) continue;
    if (!partition.mountPoints.empty()) mountPoint = partition.mountPoints.front();
    if (partition.info.name == attachment->container()->info.name) {
      auto stores = Plist::array();
      stores.append(Plist::dict().set(key::physicalStore, name));
      info.set(key::content, ToolContract::hint::container)
          .set(key::containerReference, name)
          .set(key::physicalStores, std::move(stores))
          .set(key::filesystemType, "btrfs");
      // The label is read from the image file at the container's byte offset, not through the
      // device node. Without a readable superblock the volume name is left out.
      const auto superblock = readSuperblock(folderOf(attachment->record.id).imageFile(), partition.info.start);
      if (superblock) info.set(key::volumeName, superblock->label);
    }
  }
  info.set(key::diskMountPoint, mountPoint);
  return info;
}

}  // namespace kavri::diskimage
