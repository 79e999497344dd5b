/*
 * Picks the label and the file-system id out of a btrfs superblock. Both readSuperblock overloads
 * end in the one taking an offset, which reads a single block and passes it to parseSuperblock. A
 * failed open, a short read and a wrong magic all give nullopt.
 */
#include "DiskImageCore/bundle/Superblock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {
constexpr std::size_t kFsidOffset = 0x20;
constexpr std::size_t kMagicOffset = 0x40;
constexpr std::size_t kLabelOffset = 0x12b;
constexpr std::size_t kLabelLength = 256;
constexpr char kMagic[] = "_BHRfS_M";
}  // namespace

std::optional<SuperblockFacts> parseSuperblock(std::span<const std::uint8_t> superblock) {
  // The label reaches furthest of the fields used, to 299 + 256 = 555 bytes, so this covers the
  // others too.
  if (superblock.size() < kLabelOffset + kLabelLength) return std::nullopt;
  if (std::memcmp(superblock.data() + kMagicOffset, kMagic, 8) != 0) return std::nullopt;
  SuperblockFacts facts;
  const auto* label = reinterpret_cast<const char*>(superblock.data() + kLabelOffset);
  // Stops at the field's end when no zero byte is found in it.
  facts.label.assign(label, strnlen(label, kLabelLength));
  char text[40];
  const auto* id = superblock.data() + kFsidOffset;
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  facts.fsid = text;
  return facts;
}

std::optional<SuperblockFacts> readSuperblock(const std::string& device) { return readSuperblock(device, 0); }

std::optional<SuperblockFacts> readSuperblock(const std::filesystem::path& file, std::uint64_t fileSystemOffset) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> block(kSuperblockSize);
  // For a file system starting at 1 MiB this reads at 1048576 + 65536 = 1114112.
  if (::pread(fd.get(), block.data(), block.size(), static_cast<off_t>(fileSystemOffset + kSuperblockOffset)) !=
      static_cast<ssize_t>(block.size()))
    return std::nullopt;
  return parseSuperblock(block);
}

}  // namespace kavri::diskimage
