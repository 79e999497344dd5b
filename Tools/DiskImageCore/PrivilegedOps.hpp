// Every operation of the disk tools that needs the system administrator's
// rights, behind one interface: loop devices, the kernel's partition table,
// mounts, and the file-system tools that work on a device. The tools run as
// root and use rootOps(); an unprivileged implementation (through the
// desktop's disk service) can take its place without touching the callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DiskImageCore/Command.hpp"

namespace kavri::diskimage {

class PrivilegedOps {
 public:
  virtual ~PrivilegedOps() = default;

  // A loop device over file, with 4096-byte sectors, partitions enabled and
  // direct I/O where the kernel allows it; returns its index.
  virtual int attachLoop(const std::filesystem::path& file, bool readOnly) = 0;
  // Unbinds it, at once when unused, else as soon as its last user lets go.
  virtual void detachLoop(int index) = 0;
  // Brings the kernel's partitions of the disk in line with its table.
  virtual void updatePartitions(int index) = 0;
  virtual void writePartitionTable(int index, const std::string& script) = 0;
  virtual void resizePartition(int index, int partition, std::uint64_t sizeBytes) = 0;
  virtual void makeFileSystem(const std::string& device, const std::string& label) = 0;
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
  // given, else of the device.
  virtual CommandResult checkFileSystem(const std::string& device,
                                        const std::optional<std::filesystem::path>& mountPoint) = 0;
  // Drops the kernel's memory of a file-system device that is going away.
  virtual void forgetFileSystem(const std::string& device) = 0;
  // Cuts the connection of a helper's file system that no longer answers:
  // every request in flight or to come fails at once.
  virtual void abortServer(const std::filesystem::path& serverMount) = 0;
  // Frees a byte range of an image file (its bytes then read as zeros).
  virtual void discard(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) = 0;
};

PrivilegedOps& rootOps();

}  // namespace kavri::diskimage
