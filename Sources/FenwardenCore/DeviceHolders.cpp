/*
 * Searches /proc for the processes that keep a set of devices in use. The set can come from
 * devicesOf or devicesMountedFrom, and foldersOf and peerGroups draw from a mountinfo text the
 * mounts that find should not count. find walks the process folders, gathers hold bits from links,
 * descriptors, maps and foreign mount tables, and looks up the identity of a process only once a
 * bit is set. The parsing steps work on plain text and open no files. A process that ends during
 * the search is passed over and does not stop it.
 */
#include "FenwardenCore/DeviceHolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include "FenwardenCore/MountInfo.hpp"

#include "FenwardenCore/ProcessStat.hpp"

namespace kavri::DeviceHolders {

namespace {

// A large program's maps run to megabytes; past this the text is cut.
constexpr std::size_t kTextLimit = 64 << 20;

// A /proc file as text; absent when the process is gone or closed to us.
std::optional<std::string> readText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A read that fails midway drops the part already read, so callers get no text rather than
      // half a table.
      return std::nullopt;
    }
    // The limit is checked before the append, so the text can pass it by less than one buffer.
    if (n == 0 || text.size() >= kTextLimit) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool isOneOf(Device device, const std::vector<Device>& devices) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// The device of the file a /proc link leads to. The link is followed by the
// kernel without a lookup by name, and DONT_SYNC keeps the file system from
// being asked (a FUSE or network file system answers from its cache).
std::optional<Device> deviceOfLink(const std::string& link) {
  struct statx status {};
  if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &status) != 0) return std::nullopt;
  return Device{status.stx_dev_major, status.stx_dev_minor};
}

// Returns the kinds of hold as bits, not how many there are: a working folder and a mapping on the
// devices give 4 | 2 = 6. A link that can't be followed leaves its bit clear.
unsigned fileHolds(const std::string& process, const std::vector<Device>& devices) {
  unsigned holds = 0;
  const auto on = [&](const std::string& link) {
    const auto device = deviceOfLink(link);
    return device && isOneOf(*device, devices);
  };
  if (on(process + "/cwd")) holds |= workingFolder;
  if (on(process + "/root")) holds |= rootFolder;
  if (DIR* fds = ::opendir((process + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (on(process + "/fd/" + entry->d_name)) {
        holds |= openFile;
        // One match settles the openFile bit, so the remaining descriptors need no look.
        break;
      }
    }
    ::closedir(fds);
  }
  if (const auto maps = readText(process + "/maps"); maps && mapsUse(*maps, devices)) holds |= mapping;
  return holds;
}

// Accepts the text only if all of it is one number that fits the type: "12" gives 12, while "12a",
// "self" and an empty text give nothing. The walks over /proc rely on this to tell process folders
// from other entries.
template <typename Number>
std::optional<Number> numberAt(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Hands over each line without its newline until the callback returns true, which means stop, or
// the text ends. A callback that merely skips a line must therefore return false.
template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (each(text.substr(0, end))) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// The device and the propagation of each line of a mountinfo text: the
// third field, and the optional fields between the sixth and the " - ".
struct MountLine {
  // parentId is the id of the mount this one sits on; folderOf joins the two to find the device
  // that holds the mount point.
  long id = 0;
  long parentId = 0;
  std::string mountPoint;
  Device device;
  std::optional<long> shared;
  std::optional<long> master;
};

// Splits each line at single spaces. For example, "41 30 8:17 / /mnt/a rw shared:7 - ext4
// /dev/sdb1 rw" gives id 41, parent 30, device 8:17, mount point /mnt/a and shared group 7, with
// no master. Lines that are too short or have a bad number are skipped and the rest still count.
std::vector<MountLine> mountLines(std::string_view text) {
  std::vector<MountLine> out;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields;
    // The end is capped at the line's length, so after the last field start becomes size + 1 and
    // the loop ends.
    for (std::size_t start = 0; start <= line.size();) {
      const auto end = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 7) return false;
    const auto colon = fields[2].find(':');
    const auto major = numberAt<unsigned>(fields[2].substr(0, colon));
    const auto minor = colon == std::string_view::npos ? std::nullopt : numberAt<unsigned>(fields[2].substr(colon + 1));
    const auto id = numberAt<long>(fields[0]);
    const auto parentId = numberAt<long>(fields[1]);
    if (!major || !minor || !id || !parentId) return false;
    MountLine mount{*id, *parentId, MountInfo::unescape(fields[4]), {*major, *minor}, std::nullopt, std::nullopt};
    // The number of optional fields varies from none upwards, so the loop runs until the lone "-"
    // and not to a fixed place. Tags other than these two are ignored.
    for (std::size_t i = 6; i < fields.size() && fields[i] != "-"; ++i) {
      const auto tagged = [&](std::string_view tag) {
        return fields[i].substr(0, tag.size()) == tag ? numberAt<long>(fields[i].substr(tag.size())) : std::nullopt;
      };
      if (const auto group = tagged("shared:")) mount.shared = group;
      if (const auto group = tagged("master:")) mount.master = group;
    }
    out.push_back(mount);
    return false;
  });
  return out;
}

bool inGroups(std::optional<long> group, const std::vector<long>& groups) {
  return group && std::find(groups.begin(), groups.end(), *group) != groups.end();
}

// Gives nothing when the parent mount is not in the table, as with the topmost mount a process can
// see. mountInfoHas and foldersOf treat that case differently.
std::optional<Folder> folderOf(const MountLine& mount, const std::vector<MountLine>& table) {
  for (const auto& parent : table)
    if (parent.id == mount.parentId) return Folder{mount.mountPoint, parent.device};
  return std::nullopt;
}

}  // namespace

// The superblock's device is in the result whatever happens below; the root folder's is added only
// if it differs. With superblock 0:45 and a root folder on 0:46, both are returned.
std::vector<Device> devicesOf(const std::filesystem::path& mountPoint, long mountId, Device superblock) {
  std::vector<Device> devices{superblock};
  // The folder is pinned by a descriptor first, so the mount id and the device are read from the
  // same object even if the path changes meanwhile. O_PATH asks for no read access to the folder,
  // and O_NOFOLLOW keeps a symbolic link from leading elsewhere.
  const int fd = ::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return devices;
  struct statx status {};
  // If another mount now covers the path, the id differs and its device must not get into the set.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) == 0 &&
      static_cast<long>(status.stx_mnt_id) == mountId) {
    const Device root{status.stx_dev_major, status.stx_dev_minor};
    if (!isOneOf(root, devices)) devices.push_back(root);
  }
  ::close(fd);
  return devices;
}

std::vector<Device> devicesMountedFrom(const std::vector<std::string>& sources) {
  std::vector<Device> devices;
  const auto add = [&](Device device) {
    if (!isOneOf(device, devices)) devices.push_back(device);
  };
  std::set<std::string> seen;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return devices;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!numberAt<pid_t>(entry->d_name)) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    const auto space = readLink(process + "/ns/mnt");
    // Processes in one namespace see the same mounts, so only the first process met in each has
    // its table read.
    if (!space || !seen.insert(*space).second) continue;
    const auto table = readText(process + "/mountinfo");
    if (!table) continue;
    for (const auto& mount : MountInfo::parse(*table)) {
      // Only mounts that show the file system from its root count, and the source must match one
      // of the given names exactly.
      if (mount.root != "/" || std::find(sources.begin(), sources.end(), mount.source) == sources.end()) continue;
      add({mount.major, mount.minor});
      // What stat reports for its files, seen through the process's root.
      if (const auto root = deviceOfLink(process + "/root" + mount.mountPoint)) add(*root);
    }
  }
  return devices;
}

// An empty device set gives an empty result at once. The calling process is not left out, so its
// own open files on the devices are reported as well.
std::vector<Holder> find(const std::vector<Device>& devices, const std::vector<long>& ourGroups,
                         const std::vector<Folder>& ourFolders) {
  std::vector<Holder> out;
  if (devices.empty()) return out;
  const auto ownNamespace = readLink("/proc/self/ns/mnt");
  // Many processes share a namespace: its table is read once.
  std::map<std::string, bool> namespaceHolds;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = numberAt<pid_t>(entry->d_name);
    // Process 1 is never reported, whatever it holds.
    if (!pid || *pid <= 1) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    // Kernel threads run no program, and a process closed to us shows none.
    if (!readLink(process + "/exe")) continue;
    unsigned holds = fileHolds(process, devices);
    // Mounts in our own namespace are no hold here, since the caller unmounts those itself. If our
    // own namespace link can't be read, every readable namespace counts as foreign.
    if (const auto space = readLink(process + "/ns/mnt"); space && space != ownNamespace) {
      auto known = namespaceHolds.find(*space);
      if (known == namespaceHolds.end()) {
        const auto table = readText(process + "/mountinfo");
        known = namespaceHolds.emplace(*space, table && mountInfoHas(*table, devices, ourGroups, ourFolders)).first;
      }
      if (known->second) holds |= namespaceMount;
    }
    // The identity files are read only for actual holders, which spares several reads for each
    // other process.
    if (!holds) continue;
    const auto stat = readText(process + "/stat");
    const auto parsed = stat ? parseProcessStat(*stat) : std::nullopt;
    const auto status = readText(process + "/status");
    const auto uid = status ? parseStatusUid(*status) : std::nullopt;
    if (!parsed || !uid) continue;  // gone meanwhile
    auto command = readText(process + "/comm").value_or("?");
    // The kernel ends comm with a newline, which would otherwise become part of the name.
    if (!command.empty() && command.back() == '\n') command.pop_back();
    out.push_back({*pid, parsed->startTime, *uid, std::move(command), holds});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// Stops at the first match. In "7f10-7f20 r--p 0000 08:11 42 /mnt/a/x" the three skips lead to
// "08:11", which is read in hex as device 8:17, the form that mountinfo writes in decimal.
bool mapsUse(std::string_view maps, const std::vector<Device>& devices) {
  bool used = false;
  forEachLine(maps, [&](std::string_view line) {
    // address perms offset dev inode [path]; the device is major:minor in hex.
    std::size_t field = 0;
    for (int skip = 0; skip < 3 && field != std::string_view::npos; ++skip) {
      field = line.find(' ', field);
      // Runs of spaces are skipped whole, so padding between the columns does not shift the count.
      if (field != std::string_view::npos) field = line.find_first_not_of(' ', field);
    }
    if (field == std::string_view::npos) return false;
    const auto device = line.substr(field, line.find(' ', field) - field);
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) return false;
    const auto major = numberAt<unsigned>(device.substr(0, colon), 16);
    const auto minor = numberAt<unsigned>(device.substr(colon + 1), 16);
    used = major && minor && isOneOf({*major, *minor}, devices);
    return used;
  });
  return used;
}

// A mount of one of the devices counts unless a peer group or a folder excuses it. With ourFolders
// holding /mnt/a on parent 8:2, a copy at /mnt/a on 8:2 is passed over, but one at /mnt/a on 8:3
// counts, because path and parent device must both match.
bool mountInfoHas(std::string_view mountInfo, const std::vector<Device>& devices, const std::vector<long>& ourGroups,
                  const std::vector<Folder>& ourFolders) {
  const auto mounts = mountLines(mountInfo);
  return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
    if (!isOneOf(mount.device, devices) || inGroups(mount.shared, ourGroups) || inGroups(mount.master, ourGroups))
      return false;
    const auto folder = folderOf(mount, mounts);
    // A mount whose parent is unknown can't be shown to sit on our folder, so it counts as a hold.
    return !folder || std::find(ourFolders.begin(), ourFolders.end(), *folder) == ourFolders.end();
  });
}

// Mounts whose parent is not in the table are left out, and a folder is listed once even if
// several mounts sit on it.
std::vector<Folder> foldersOf(std::string_view mountInfo, const std::vector<Device>& devices) {
  std::vector<Folder> folders;
  const auto mounts = mountLines(mountInfo);
  for (const auto& mount : mounts)
    if (isOneOf(mount.device, devices))
      if (const auto folder = folderOf(mount, mounts);
          folder && std::find(folders.begin(), folders.end(), *folder) == folders.end())
        folders.push_back(*folder);
  return folders;
}

// Only "shared:" groups are gathered. A private mount adds nothing, so copies of it in other
// namespaces are not excused by group.
std::vector<long> peerGroups(std::string_view mountInfo, const std::vector<Device>& devices) {
  std::vector<long> groups;
  for (const auto& mount : mountLines(mountInfo))
    if (isOneOf(mount.device, devices) && mount.shared && !inGroups(mount.shared, groups)) groups.push_back(*mount.shared);
  return groups;
}

// Takes the first number after "Uid:", so "Uid:", a tab, "1000", a tab and "0" give 1000. The
// search ends at that line even when it holds no usable number.
std::optional<uid_t> parseStatusUid(std::string_view status) {
  std::optional<uid_t> uid;
  forEachLine(status, [&](std::string_view line) {
    constexpr std::string_view key = "Uid:";
    if (line.substr(0, key.size()) != key) return false;
    line.remove_prefix(key.size());
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return true;
    line.remove_prefix(start);
    uid = numberAt<uid_t>(line.substr(0, line.find_first_of(" \t")));
    return true;
  });
  return uid;
}

// Programs come in the order they are first met, not by name or count: bash, firefox, bash gives
// "bash (2), firefox". No holders give an empty text.
std::string describe(const std::vector<Holder>& holders) {
  std::vector<std::pair<std::string, int>> programs;
  for (const auto& holder : holders) {
    auto known = std::find_if(programs.begin(), programs.end(), [&](const auto& p) { return p.first == holder.command; });
    if (known == programs.end())
      programs.emplace_back(holder.command, 1);
    else
      ++known->second;
  }
  std::string text;
  for (const auto& [program, count] : programs) {
    if (!text.empty()) text += ", ";
    text += program;
    if (count > 1) text += " (" + std::to_string(count) + ")";
  }
  return text;
}

}  // namespace kavri::DeviceHolders
