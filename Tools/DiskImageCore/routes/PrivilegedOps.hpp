// Every operation of the disk tools that the system guards, behind one
// interface: loop devices, the container's place in the table, mounts, and
// the file-system tools that work on a device. A desktop user's tools take
// these steps through the desktop's disk service (serviceOps(), authorised by
// polkit); the administrator's take them directly (rootOps()). What a route
// can do differs; callers ask about each such ability by its name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/routes/FileSystemCheck.hpp"

namespace kavri::diskimage {

// Resizes a mounted btrfs: a step the disk service never grants, as polkit
// is told nothing of whose file system it would be.
class FileSystemResizer {
 public:
  virtual CommandResult resizeFileSystem(const std::filesystem::path& mountPoint, std::uint64_t bytes) = 0;

 protected:
  ~FileSystemResizer() = default;
};

class PrivilegedOps {
 public:
  virtual ~PrivilegedOps() = default;

  // A loop device for the image file whose partition table is written
  // already, with its container in place; returns its index. Either the
  // whole file, whose container partition the kernel then knows, or only the
  // container's byte range, when the loop itself is the container
  // (BlockDevices.hpp).
  virtual int attachLoop(const std::filesystem::path& file, bool readOnly) = 0;
  // Unbinds it, at once when unused, else as soon as its last user lets go.
  // The kernel forgets the file systems on it first, where the route can
  // tell it to.
  virtual void detachLoop(int index) = 0;
  // Gives the container sizeBytes in the image's table (it keeps its start).
  // Where the loop holds the whole image, the kernel's partition follows at
  // once; a loop that is the container keeps its size until the next attach.
  virtual void resizeContainer(int index, std::uint64_t sizeBytes) = 0;
  virtual void makeFileSystem(const std::string& device, const std::string& label) = 0;

  // Whether the route picks the folder a volume is mounted on (the disk
  // service does, under /media); else its caller picks one.
  virtual bool picksMountPoints() const = 0;
  // Mounts nosuid,nodev and returns the folder. Where the route picks mount
  // points it mounts where it picks and refuses a folder it is given (usage);
  // else it mounts on the folder given (usage when none is), on the folder
  // itself, never through a link at its place, and refuses (busy) a folder
  // that is a mount point already.
  virtual std::filesystem::path mount(const std::string& device, const std::optional<std::filesystem::path>& folder,
                                      bool readOnly) = 0;
  enum class Unmount { done, busy, notMounted, covered };
  virtual Unmount unmount(const std::filesystem::path& target, bool lazy) = 0;
  // Unmounts the mount with this id (as /proc/self/mountinfo numbers it) at
  // mountPoint, and nothing else: covered when another mount now sits at
  // that path.
  virtual Unmount unmountMount(const std::filesystem::path& mountPoint, long mountId, bool lazy) = 0;

  // The route's way to resize a mounted file system; nullptr where it has
  // none.
  virtual FileSystemResizer* fileSystemResizer() = 0;
  // A read-only check: of the mounted file system when a mount point is
  // given, else of the device (a container's, unmounted).
  virtual FileSystemCheck checkFileSystem(const std::string& device,
                                          const std::optional<std::filesystem::path>& mountPoint) = 0;
  // Repairs the unmounted container's file system (FileSystemRepair.hpp):
  // notChecked, saying why, where the container is mounted or attached
  // read-only.
  virtual FileSystemCheck repairFileSystem(const std::string& device) = 0;
  // Cuts the connection of a helper's file system that no longer answers:
  // every request in flight or to come fails at once.
  virtual void abortServer(const std::filesystem::path& serverMount) = 0;
};

PrivilegedOps& rootOps();
PrivilegedOps& serviceOps();
// The route of the user running the tool: the administrator's own steps for
// root, the disk service for everyone else.
PrivilegedOps& toolOps();

}  // namespace kavri::diskimage
