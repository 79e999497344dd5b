// The kernel's table of mounts, as /proc/self/mountinfo lists it, with the
// fields the disk-image tools look at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::diskimage {

struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string root;        // the folder of the file system mounted there
  std::string fileSystem;  // e.g. "btrfs", "fuse.kavri-diskimage"
  std::string source;      // e.g. "/dev/loop3p1"
  unsigned deviceMinor = 0;  // of the mounted file system (for FUSE: its connection number)
  bool readOnly = false;
};

// Lines that do not have the expected shape are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
std::vector<MountEntry> readMountTable();

// Cuts the connection of the FUSE file system mounted at serverMount: every
// request in flight or to come fails at once. Its control files belong to
// whoever mounted it; nothing happens when they aren't there.
void abortFuseConnection(const std::filesystem::path& serverMount);

}  // namespace kavri::diskimage
