#include "DiskImageCore/MountTable.hpp"

#include "FenwardenCore/MountInfo.hpp"

namespace kavri::diskimage {

namespace {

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

}  // namespace kavri::diskimage
