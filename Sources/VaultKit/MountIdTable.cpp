/*
 * Reads mount table text into id and path pairs, and compares two such tables to find the mounts
 * that vanished or moved.
 */
#include "VaultKit/MountIdTable.hpp"

#include "FenwardenCore/MountInfo.hpp"

namespace kavri::MountIdTable {

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> out;
  for (auto& entry : MountInfo::parse(text)) out.push_back({entry.mountId, std::move(entry.mountPoint)});
  return out;
}

std::vector<std::string> update(std::map<long, std::string>& recorded, const std::vector<Mount>& now) {
  std::map<long, std::string> next;
  for (const Mount& m : now) next[m.id] = m.mountPoint;
  std::vector<std::string> gone;
  for (const auto& [id, path] : recorded) {
    auto still = next.find(id);
    // Recorded {21: /a, 22: /b} against a table of {21: /a, 22: /c} reports /b alone.
    if (still == next.end() || still->second != path) gone.push_back(path);
  }
  recorded = std::move(next);
  return gone;
}

}  // namespace kavri::MountIdTable
