// The processes that keep a mounted file system alive, found by what they
// hold rather than by the mount our own namespace sees: an open file, a
// mapping, a working or root folder on the file system, or a mount of it in
// a mount namespace of their own (`unshare -Urm`, sandboxes, rootless
// containers), where a copy of the mount outlives our unmount and keeps the
// device, and every cached page of it, readable.
//
// A file system is known by its device numbers: the superblock's, which
// mountinfo and the maps of a process show, and the one stat reports for its
// files (btrfs gives every subvolume an anonymous device of its own), so the
// search takes a set of them.
//
// Only /proc is read, and files are asked for their attributes without
// going to their file system (AT_STATX_DONT_SYNC), so a file system that no
// longer answers cannot hold the search up. Processes this user may not
// look into (another user's) are not listed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::DeviceHolders {

struct Device {
  unsigned major = 0;
  unsigned minor = 0;
  bool operator==(const Device&) const = default;
};

// What a process holds on the file system; a holder may hold several.
enum Hold : unsigned {
  openFile = 1u << 0,
  mapping = 1u << 1,
  workingFolder = 1u << 2,
  rootFolder = 1u << 3,
  // Its mount namespace, not ours, has the file system mounted.
  namespaceMount = 1u << 4,
};

// A folder our own mount of the file system sits on: its path, and the
// device of the file system that holds the folder. Removing the folder,
// which follows our unmount, takes away every copy of the mount that
// another namespace keeps on that same folder, unless it is in use.
struct Folder {
  std::string mountPoint;
  Device parent;
  bool operator==(const Folder&) const = default;
};

struct Holder {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // with pid, names this process and no later one
  uid_t uid = 0;                // real user id
  std::string command;          // its program name, as the kernel keeps it (comm)
  unsigned holds = 0;           // Hold bits
  bool operator==(const Holder&) const = default;
};

// The devices the file system mounted at mountPoint goes by: the
// superblock's (as mountinfo lists it) and its root folder's st_dev, when
// the mount with mountId still sits there.
std::vector<Device> devicesOf(const std::filesystem::path& mountPoint, long mountId, Device superblock);

// The devices of the file systems mounted from source (a block device
// node) in any namespace this user can look into, ours included: how a
// volume is still known once our own mount of it is gone.
std::vector<Device> devicesMountedFrom(const std::vector<std::string>& sources);

// Every process holding one of the devices, by process id; kernel threads
// and the processes this user may not look into are left out. A mount in
// another namespace that is a peer or a slave of one of ourGroups (the
// peer groups of our own mounts of the file system) is no hold: unmounting
// ours takes it away too, or fails busy while it is in use. Nor is a copy
// on one of ourFolders: a namespace made while the drive was mounted holds
// it so without ever touching it, and loses it with the folder.
std::vector<Holder> find(const std::vector<Device>& devices, const std::vector<long>& ourGroups = {},
                         const std::vector<Folder>& ourFolders = {});

// The pure steps of the search, on the text /proc gives.

// Whether a /proc/<pid>/maps text maps a file of one of the devices (the
// fourth field, major:minor in hex).
bool mapsUse(std::string_view maps, const std::vector<Device>& devices);
// Whether a /proc/<pid>/mountinfo text has one of the devices mounted,
// other than as a peer or slave of ourGroups or on one of ourFolders.
bool mountInfoHas(std::string_view mountInfo, const std::vector<Device>& devices,
                  const std::vector<long>& ourGroups = {}, const std::vector<Folder>& ourFolders = {});
// The folders the mounts of the devices sit on, in a mountinfo text.
std::vector<Folder> foldersOf(std::string_view mountInfo, const std::vector<Device>& devices);
// The peer groups ("shared:N") of the mounts of the devices in a mountinfo text.
std::vector<long> peerGroups(std::string_view mountInfo, const std::vector<Device>& devices);
// The real user id of a /proc/<pid>/status text ("Uid:" line).
std::optional<uid_t> parseStatusUid(std::string_view status);
// "firefox, bash (2)": program names, each once, with how many there were.
std::string describe(const std::vector<Holder>& holders);

}  // namespace kavri::DeviceHolders
