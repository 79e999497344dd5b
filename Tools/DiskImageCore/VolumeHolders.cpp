/*
 * Turns what DeviceHolders::find reports into Holder values, marking those that are this process
 * or one of its ancestors, and renders such a list as one line of text. The ancestor set is built
 * first, by walking parent ids up from this process. The two /proc text readers keep no state and
 * work on the text they are given.
 */
#include "DiskImageCore/VolumeHolders.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "DiskImageCore/ProcessInfo.hpp"

namespace kavri::diskimage {

namespace {

std::set<pid_t> selfAndAncestors() {
  std::set<pid_t> out;
  // The body moves pid to the parent; the walk ends before pid 1, or when an id repeats, so it
  // cannot circle. With 1240 under 1234 under 1, the set is {1234, 1240}.
  for (pid_t pid = ::getpid(); pid > 1 && out.insert(pid).second;) {
    const auto status = processStatus(pid);
    if (!status) break;
    pid = status->parent;
  }
  return out;
}

}  // namespace

std::optional<long> parseFdInfoMountId(std::string_view fdinfo) {
  for (std::size_t start = 0; start < fdinfo.size();) {
    auto end = fdinfo.find('\n', start);
    if (end == std::string_view::npos) end = fdinfo.size();
    auto line = fdinfo.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view key = "mnt_id:";
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long value = 0;
    const auto [end2, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Digits are read up to the first other character, so "mnt_id:\t29" gives 29; a key without a
    // number ends the search with nullopt.
    if (error != std::errc() || end2 == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor) {
  return DeviceHolders::mapsUse(maps, {{major, minor}});
}

std::vector<Holder> findHolders(const std::vector<DeviceHolders::Device>& devices, const std::vector<long>& ourGroups) {
  const auto spared = selfAndAncestors();
  std::vector<Holder> out;
  for (auto& found : DeviceHolders::find(devices, ourGroups))
    out.push_back({found.pid, found.startTime, std::move(found.command), spared.count(found.pid) > 0, found.holds});
  return out;
}

std::string describeHolders(const std::vector<Holder>& holders) {
  std::string text;
  for (const auto& holder : holders) {
    if (!text.empty()) text += ", ";
    text += std::to_string(holder.pid) + " " + holder.command;
  }
  return text;
}

}  // namespace kavri::diskimage
