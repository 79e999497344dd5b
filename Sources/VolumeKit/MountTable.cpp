/*
 * Turns parsed mountinfo entries into the shorter table the detach ladder works with, and finds
 * the entry a path lies on. Text handed in and the live table go through the same conversion; the
 * lookup is pure string comparison and touches no disk.
 */
#include "VolumeKit/MountTable.hpp"

#include "FenwardenCore/MountInfo.hpp"

namespace kavri {

namespace {

std::vector<MountEntry> fromMountInfo(std::vector<MountInfo::Entry> entries) {
  std::vector<MountEntry> table;
  table.reserve(entries.size());
  for (auto& entry : entries)
    table.push_back(MountEntry{std::move(entry.mountPoint), std::move(entry.source), std::move(entry.fsType)});
  return table;
}

// Compares whole path components: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab". The root ends in a
// slash itself, so the boundary test below would fail for it.
bool isAtOrBelow(std::string_view path, std::string_view mountPoint) {
  if (mountPoint == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mountPoint.size()) != mountPoint) return false;
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

std::vector<MountEntry> MountTable::parse(std::string_view mountinfo) {
  return fromMountInfo(MountInfo::parse(mountinfo));
}

std::vector<MountEntry> MountTable::read() { return fromMountInfo(MountInfo::read()); }

std::optional<MountEntry> MountTable::containing(const std::vector<MountEntry>& table,
                                                 const std::filesystem::path& path) {
  const std::string text = path.string();
  const MountEntry* best = nullptr;
  for (const auto& entry : table) {
    if (!isAtOrBelow(text, entry.mountPoint)) continue;
    // The candidates are all prefixes of one path, so longer means deeper; on equal length the
    // later entry wins.
    if (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace kavri
