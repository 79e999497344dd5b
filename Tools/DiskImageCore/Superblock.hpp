// What the tools read of a btrfs superblock: the volume name (for the folder
// a volume mounts at) and the file-system id (which names its sysfs folder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kavri::diskimage {

// Where the primary superblock lies in the file system, and its size.
inline constexpr std::uint64_t kSuperblockOffset = 0x10000;
inline constexpr std::size_t kSuperblockSize = 4096;

struct SuperblockFacts {
  std::string label;
  std::string fsid;  // lower-case UUID text
};

// Absent when the bytes are not a btrfs superblock.
std::optional<SuperblockFacts> parseSuperblock(std::span<const std::uint8_t> superblock);
std::optional<SuperblockFacts> readSuperblock(const std::string& device);

}  // namespace kavri::diskimage
