// What the tools read of a btrfs superblock: the volume name (for the folder
// a volume mounts at) and the file-system id (which names its sysfs folder).
#pragma once

#include <cstdint>
#include <filesystem>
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
// Of the file system that starts at that offset of a file: the user's own
// way to it through the image file, when the device node is root's.
std::optional<SuperblockFacts> readSuperblock(const std::filesystem::path& file, std::uint64_t fileSystemOffset);

}  // namespace kavri::diskimage
