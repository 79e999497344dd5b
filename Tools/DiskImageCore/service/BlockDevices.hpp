// What sysfs tells about loop devices and their partitions. Reading needs no
// privilege; changing them goes through PrivilegedOps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavri::diskimage {

// The sectors of a loop over a drive image: the images' partition tables and
// file systems are laid out in 4096-byte sectors. The administrator's route
// sets them up so; on the desktop user's, the disk service makes its loops
// with 512-byte sectors and the package's udev rule changes those over the
// helper's image alone.
inline constexpr std::uint32_t kLoopSectorSize = 4096;

struct PartitionInfo {
  int number = 0;
  std::string name;  // e.g. "loop3p1"
  std::uint64_t start = 0;  // bytes from the start of the whole disk
  std::uint64_t size = 0;   // bytes
};

inline std::string loopName(int index) { return "loop" + std::to_string(index); }
inline std::string deviceNode(const std::string& name) { return "/dev/" + name; }

// "/dev/loop3p1" and "loop3p1" both give "loop3p1"; absent for other text.
std::optional<std::string> deviceName(const std::string& text);
// The path a loop device reads from; absent when it is not bound.
std::optional<std::string> loopBackingFile(int index);
// The kernel's number for the loop's current binding: unique among every
// disk since boot, and new each time the loop is bound, so that a loop
// freed and bound again (by anyone, over any file) never passes for the one
// it was. Absent when the loop is not bound.
std::optional<std::uint64_t> loopSequence(int index);
// The loops printing this path as their file's (a file removed since still
// counts). Only a hint: any user can make a file that prints as another's
// path in a mount namespace of their own, and a loop whose file system was
// lazily unmounted prints a path relative to that file system.
std::vector<int> loopsReading(const std::string& file);
bool loopUsesDirectIo(int index);
std::vector<PartitionInfo> partitionsOf(const std::string& diskName);
// The partitions of an image's loop: its kernel partitions, or, for a loop
// over the container's byte range alone (it starts past the table), the
// loop itself as partition 1 at that offset.
std::vector<PartitionInfo> imagePartitions(int loopIndex);
std::optional<std::uint64_t> deviceSize(const std::string& name);
// For "loop3p1": "loop3"; for a whole disk: absent.
std::optional<std::string> wholeDiskOf(const std::string& name);
// For "loop3" or "loop3p1": 3.
std::optional<int> loopIndexOf(const std::string& name);

}  // namespace kavri::diskimage
