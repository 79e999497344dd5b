// The kernel's table of mounts as /proc/<pid>/mountinfo lists it, one entry a
// line. The one reader of that table, for the disk-image tools, the detach
// ladder, the volume watcher and the holder search alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::MountInfo {

struct Entry {
  long mountId = 0;  // unique while the mount exists; reused after
  long parentId = 0;
  unsigned major = 0;  // of the mounted file system (for FUSE: 0 and the connection number)
  unsigned minor = 0;
  std::string root;          // the folder of the file system mounted here
  std::string mountPoint;    // relative to this process's root
  std::string mountOptions;  // per mount: "rw,nosuid,relatime"
  std::string fsType;        // "btrfs", "fuse.kavri-diskimage"
  std::string source;        // "mounted from": /dev/loop3p1, "tmpfs", or empty
  std::string superOptions;  // per file system

  bool hasMountOption(std::string_view option) const;
  bool readOnly() const { return hasMountOption("ro"); }
  bool operator==(const Entry&) const = default;
};

// The kernel writes space, tab, line feed and backslash inside a field as
// \ooo octal; anything else after a backslash stands as it is.
std::string unescape(std::string_view field);

// Text fields come back unescaped. A line without the numbers, the six
// leading fields, the " - " separator or the type and source after it is
// skipped: it cannot be told apart from a torn read.
std::vector<Entry> parse(std::string_view text);

// Empty when the table cannot be read.
std::vector<Entry> read(const std::filesystem::path& table = "/proc/self/mountinfo");

// The mount that holds an absolute, symlink-free path: the deepest mount
// point at or above it, the latest such mount when several are stacked.
std::optional<Entry> containing(const std::vector<Entry>& table, const std::filesystem::path& path);

}  // namespace kavri::MountInfo
