// The kernel's table of mounts as this process sees it
// (/proc/self/mountinfo): which file system a path lies on and where it
// came from, the answers the detach ladder needs before it unmounts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct MountEntry {
  std::string mountPoint;  // with the kernel's octal escapes decoded
  std::string source;      // "mounted from": a device node such as /dev/loop3p1
  std::string fsType;

  bool operator==(const MountEntry&) const = default;
};

namespace MountTable {

std::vector<MountEntry> parse(std::string_view mountinfo);
// Empty when the table cannot be read.
std::vector<MountEntry> read();

// The mount that holds an absolute, symlink-free path: the deepest mount
// point at or above it, the latest such mount when several are stacked.
std::optional<MountEntry> containing(const std::vector<MountEntry>& table, const std::filesystem::path& path);

}  // namespace MountTable

}  // namespace kavri
