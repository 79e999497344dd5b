// The disk tools' privileged steps as the desktop user takes them, through
// the desktop's disk service: a loop over the container's byte range of the
// image (the partition table is read and written in the image itself, so no
// kernel partitions are needed), file systems the service formats and mounts
// where it chooses, and nothing that needs the administrator.
//
// What the administrator's operations do that has no counterpart here: loop
// devices with 4096-byte sectors and direct I/O (the service's loops have
// 512-byte sectors and none), a wider read-ahead (its file is root's), a
// resize of a mounted btrfs (never granted: polkit is told nothing of whose
// file system it would be), and a check of the loop device (root's node).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DiskImageCore/UdisksClient.hpp"

namespace kavri::diskimage {

// A loop the service set up: its object and its device node.
struct ServiceLoop {
  std::string object;
  std::string device;
};

class DiskServiceOps {
 public:
  virtual ~DiskServiceOps() = default;

  // Writes a new container table into the image file of diskBytes.
  virtual void writeContainerTable(const std::filesystem::path& image, std::uint64_t diskBytes) = 0;
  // The container's byte range from the image's own table; nullopt when the
  // image has no table with exactly one partition.
  virtual std::optional<LoopRange> containerRange(const std::filesystem::path& image, std::uint64_t diskBytes) = 0;

  // A loop over range of the file, which the caller opens (so a user can
  // loop only what they can open).
  virtual ServiceLoop attachRange(const std::filesystem::path& file, const LoopRange& range) = 0;
  // Deletes the loop: at once when unused, else as soon as its last user
  // lets go.
  virtual void detachLoop(const ServiceLoop& loop) = 0;
  // A btrfs whose top folder belongs to the caller.
  virtual void makeFileSystem(const ServiceLoop& loop, const std::string& label) = 0;
  // Mounts nosuid,nodev and returns where the service mounted it. A
  // read-only mount that fails is tried once more without the log replay an
  // unclean detach left behind.
  virtual std::filesystem::path mount(const ServiceLoop& loop, bool readOnly) = 0;
  enum class Unmount { done, busy, notMounted };
  // Writes back what the file system holds first: the service's forced
  // unmount is lazy and writes nothing back itself.
  virtual Unmount unmount(const ServiceLoop& loop, const std::filesystem::path& mountPoint, bool force) = 0;
  virtual std::uint64_t spaceNeeded(const std::filesystem::path& mountPoint) = 0;
};

DiskServiceOps& udisksOps();

}  // namespace kavri::diskimage
