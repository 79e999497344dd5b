/*
 * Reads mounts through the shared mountinfo parser and converts them to this library's own
 * entries, whether the text is handed in or comes from the running system. The same table then
 * serves to find the connection number of a FUSE mount and abort it through sysfs.
 */
#include "DiskImageCore/MountTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

// Takes the entries by value so that their strings can be moved out instead of copied.
std::vector<MountEntry> fromMountInfo(std::vector<MountInfo::Entry> entries) {
  std::vector<MountEntry> out;
  out.reserve(entries.size());
  for (auto& entry : entries)
    out.push_back(MountEntry{std::move(entry.mountPoint), std::move(entry.root), std::move(entry.fsType),
                             std::move(entry.source), entry.minor, entry.hasMountOption("ro")});
  return out;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) { return fromMountInfo(MountInfo::parse(text)); }

std::vector<MountEntry> readMountTable() { return fromMountInfo(MountInfo::read()); }

void abortFuseConnection(const std::filesystem::path& serverMount) {
  // The connection number comes from the mount table: asking the file
  // system itself would wait on the very server that no longer answers.
  std::optional<unsigned> connection;
  // The path must be spelt as the table has it, since the texts are compared. If several FUSE
  // mounts match, the last one listed wins.
  for (const auto& entry : readMountTable())
    if (entry.mountPoint == serverMount.string() && entry.fileSystem.rfind("fuse", 0) == 0) connection = entry.deviceMinor;
  if (!connection) return;
  // A FUSE mount with device 0:57 leads to /sys/fs/fuse/connections/57/abort.
  const auto abortFile = std::filesystem::path("/sys/fs/fuse/connections") / std::to_string(*connection) / "abort";
  UniqueFd fd(::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), "1", 1);
}

}  // namespace kavri::diskimage
