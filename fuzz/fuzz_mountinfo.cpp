// The one reader of /proc/self/mountinfo, its lookup of the mount holding a
// path (the detach ladder's) and the volume watcher's table of mount ids
// built on it. Mount points and sources come from whoever mounted
// them, so every input must parse without a crash or a hang. Each entry read
// must write back, escaped the way the kernel escapes, to a line that reads
// as the same entry; and the lookups over a table must keep their rules.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "FenwardenCore/MountInfo.hpp"
#include "VaultKit/MountIdTable.hpp"

using namespace kavri;

namespace {

std::string escaped(std::string_view field) {
  std::string out;
  for (const char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + ((byte >> 6) & 7));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

std::string lineOf(const MountInfo::Entry& e) {
  return std::to_string(e.mountId) + ' ' + std::to_string(e.parentId) + ' ' + std::to_string(e.major) + ':' +
         std::to_string(e.minor) + ' ' + escaped(e.root) + ' ' + escaped(e.mountPoint) + ' ' +
         escaped(e.mountOptions) + " shared:1 - " + escaped(e.fsType) + ' ' + escaped(e.source) + ' ' +
         escaped(e.superOptions);
}

bool atOrBelow(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return path.starts_with('/');
  return path.starts_with(mountPoint) && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

void checkContaining(const std::vector<MountInfo::Entry>& table, const std::string& path) {
  const auto found = MountInfo::containing(table, path);
  if (!found) {
    for (const auto& entry : table)
      if (atOrBelow(path, entry.mountPoint)) std::abort();
    return;
  }
  if (!atOrBelow(path, found->mountPoint)) std::abort();
  for (const auto& entry : table)
    if (atOrBelow(path, entry.mountPoint) && entry.mountPoint.size() > found->mountPoint.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto entries = MountInfo::parse(text);
  for (const auto& entry : entries) {
    if (entry.mountPoint.empty()) std::abort();
    const auto again = MountInfo::parse(lineOf(entry));
    if (again.size() != 1 || !(again.front() == entry)) std::abort();
  }

  checkContaining(entries, "/");
  for (const auto& entry : entries) checkContaining(entries, entry.mountPoint + "/x");

  std::map<long, std::string> recorded;
  const auto mounts = MountIdTable::parse(text);
  if (!MountIdTable::update(recorded, mounts).empty()) std::abort();
  if (!MountIdTable::update(recorded, mounts).empty()) std::abort();
  return 0;
}
