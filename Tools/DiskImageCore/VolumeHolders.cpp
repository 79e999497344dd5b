#include "DiskImageCore/VolumeHolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "DiskImageCore/FileIO.hpp"
#include "DiskImageCore/ProcessInfo.hpp"
#include "DiskImageCore/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

constexpr std::size_t kMapsLimit = 64 << 20;

std::optional<std::string> readText(const std::string& path, std::size_t limit) {
  try {
    const auto bytes = readSmallFile(path, limit);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::exception&) {
    // procfs files report no size; a failed read is a process that went.
    return std::nullopt;
  }
}

std::optional<long> numberAt(std::string_view text) {
  long value = 0;
  const auto begin = text.data();
  const auto [end, error] = std::from_chars(begin, begin + text.size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

// The mount of the file a /proc link names, read from the fdinfo of a path
// descriptor: opening one with O_PATH asks nothing of the file system.
std::optional<long> mountOfLink(const std::string& link) {
  UniqueFd fd(::open(link.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto info = readText("/proc/self/fdinfo/" + std::to_string(fd.get()), 4096);
  return info ? parseFdInfoMountId(*info) : std::nullopt;
}

bool holds(const std::string& process, const std::vector<HeldMount>& mounts) {
  const auto onVolume = [&](std::optional<long> mountId) {
    return mountId && std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return m.mountId == *mountId; });
  };
  if (onVolume(mountOfLink(process + "/cwd")) || onVolume(mountOfLink(process + "/root"))) return true;
  if (DIR* fds = ::opendir((process + "/fdinfo").c_str())) {
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const auto info = readText(process + "/fdinfo/" + entry->d_name, 4096);
      if (info && onVolume(parseFdInfoMountId(*info))) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) return true;
  }
  const auto maps = readText(process + "/maps", kMapsLimit);
  return maps && std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return mapsUseDevice(*maps, m.major, m.minor); });
}

std::set<pid_t> selfAndAncestors() {
  std::set<pid_t> out;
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
    return numberAt(line);
  }
  return std::nullopt;
}

bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor) {
  for (std::size_t start = 0; start < maps.size();) {
    auto end = maps.find('\n', start);
    if (end == std::string_view::npos) end = maps.size();
    const auto line = maps.substr(start, end - start);
    start = end + 1;
    // address perms offset dev inode [path]; the device is major:minor in hex.
    std::size_t field = 0;
    for (int skip = 0; skip < 3 && field != std::string_view::npos; ++skip) {
      field = line.find(' ', field);
      if (field != std::string_view::npos) field = line.find_first_not_of(' ', field);
    }
    if (field == std::string_view::npos) continue;
    const auto device = line.substr(field, line.find(' ', field) - field);
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned mapMajor = 0;
    unsigned mapMinor = 0;
    const auto first = std::from_chars(device.data(), device.data() + colon, mapMajor, 16);
    const auto second = std::from_chars(device.data() + colon + 1, device.data() + device.size(), mapMinor, 16);
    if (first.ec != std::errc() || first.ptr != device.data() + colon || second.ec != std::errc() ||
        second.ptr != device.data() + device.size())
      continue;
    if (mapMajor == major && mapMinor == minor) return true;
  }
  return false;
}

std::vector<Holder> findHolders(const std::vector<HeldMount>& mounts) {
  std::vector<Holder> out;
  if (mounts.empty()) return out;
  const auto spared = selfAndAncestors();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = numberAt(entry->d_name);
    if (!pid || *pid <= 1) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    // Kernel threads run no program.
    if (!processExecutable(static_cast<pid_t>(*pid))) continue;
    if (!holds(process, mounts)) continue;
    const auto status = processStatus(static_cast<pid_t>(*pid));
    if (!status) continue;
    out.push_back({static_cast<pid_t>(*pid), status->startTime, readLine(process + "/comm").value_or("?"),
                   spared.count(static_cast<pid_t>(*pid)) > 0});
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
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
