// Every operation of the disk tools that the system guards, behind one
// interface: loop devices, the kernel's partition table, mounts, and the
// file-system tools that work on a device. A desktop user's tools take these
// steps through the desktop's disk service (serviceOps(), authorised by
// polkit); the administrator's take them directly (rootOps()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DiskImageCore/Command.hpp"
#include "DiskImageCore/FileSystemCheck.hpp"

namespace kavri::diskimage {

class PrivilegedOps {
 public:
  virtual ~PrivilegedOps() = default;

  // A loop device for the image file whose partition table is written
  // already; returns its index. Either the whole file, whose container
  // partition updatePartitions() then brings in, or only the container's
  // byte range, when the loop itself is the container (BlockDevices.hpp).
  virtual int attachLoop(const std::filesystem::path& file, bool readOnly) = 0;
  // Unbinds it, at once when unused, else as soon as its last user lets go.
  virtual void detachLoop(int index) = 0;
  // Brings the kernel's partitions of the disk in line with its table.
  virtual void updatePartitions(int index) = 0;
  // Sets the container's size in the table; the loop keeps its size until
  // updatePartitions() or the next attach.
  virtual void resizePartition(int index, int partition, std::uint64_t sizeBytes) = 0;
  virtual void makeFileSystem(const std::string& device, const std::string& label) = 0;
  // Whether mountChosen() decides where a volume goes (the disk service
  // does); else the caller chooses a folder and uses mount().
  virtual bool choosesMountPoints() const = 0;
  // Mounts nosuid,nodev where the disk service chooses; returns the folder.
  virtual std::filesystem::path mountChosen(const std::string& device, bool readOnly) = 0;
  // Mounts on the folder itself, never through a link at its place, and
  // refuses (busy) a folder that is a mount point already.
  virtual void mount(const std::string& device, const std::filesystem::path& target, bool readOnly) = 0;
  enum class Unmount { done, busy, notMounted, covered };
  virtual Unmount unmount(const std::filesystem::path& target, bool lazy) = 0;
  // Unmounts the mount with this id (as /proc/self/mountinfo numbers it) at
  // mountPoint, and nothing else: covered when another mount now sits at
  // that path.
  virtual Unmount unmountMount(const std::filesystem::path& mountPoint, long mountId, bool lazy) = 0;
  // What the mounted file system needs of its device (SpaceNeeded.hpp).
  virtual std::uint64_t spaceNeeded(const std::filesystem::path& mountPoint) = 0;
  virtual CommandResult resizeFileSystem(const std::filesystem::path& mountPoint, std::uint64_t bytes) = 0;
  // A read-only check: of the mounted file system when a mount point is
  // given, else of the device (a container's, unmounted).
  virtual FileSystemCheck checkFileSystem(const std::string& device,
                                          const std::optional<std::filesystem::path>& mountPoint) = 0;
  // Repairs the unmounted container's file system (FileSystemRepair.hpp):
  // notChecked, saying why, where the container is mounted or attached
  // read-only.
  virtual FileSystemCheck repairFileSystem(const std::string& device) = 0;
  // Drops the kernel's memory of a file-system device that is going away.
  virtual void forgetFileSystem(const std::string& device) = 0;
  // Cuts the connection of a helper's file system that no longer answers:
  // every request in flight or to come fails at once.
  virtual void abortServer(const std::filesystem::path& serverMount) = 0;
  // Frees a byte range of an image file (its bytes then read as zeros).
  virtual void discard(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) = 0;
};

PrivilegedOps& rootOps();
PrivilegedOps& serviceOps();
// The route of the user running the tool: the administrator's own steps for
// root, the disk service for everyone else.
PrivilegedOps& toolOps();

}  // namespace kavri::diskimage
