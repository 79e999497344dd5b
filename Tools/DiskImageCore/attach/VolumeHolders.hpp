// The processes that keep a volume of an image alive (DeviceHolders.hpp:
// open files, mappings, working and root folders, mounts of it in other
// namespaces), with the detaching tool and its ancestors marked, which must
// survive the detach.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/DetachReportLines.hpp"
#include "FenwardenCore/DeviceHolders.hpp"

namespace kavri::diskimage {

struct Holder {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  std::string command;
  // This process or one of its ancestors: the program that asked for the
  // detach, which must survive it.
  bool asking = false;
  unsigned holds = 0;  // DeviceHolders::Hold bits

  bool operator==(const Holder&) const = default;
};

// Kernel threads are left out; ourGroups and ourFolders as
// DeviceHolders::find takes them.
std::vector<Holder> findHolders(const std::vector<DeviceHolders::Device>& devices, const std::vector<long>& ourGroups,
                                const std::vector<DeviceHolders::Folder>& ourFolders = {});

// What may hold a volume where the search above cannot look, named as far
// as it can be known, for a detach that stays busy: the user's processes
// that cannot be looked into (not dumpable, as password managers and agents
// make themselves; the image helpers and the asking program aside), loop
// devices over a file on the volume, processes that keep a mount namespace
// alive by a descriptor while no process runs in it, processes whose unix
// sockets have descriptors waiting in them, and, when none of those nor
// any holder found explains it, some process of another user.
std::vector<DetachReportLines::Holder> unseenHolders(const std::vector<DeviceHolders::Device>& devices,
                                                     bool explained);

// "mnt_id:" of a /proc/<pid>/fdinfo/<fd> text.
std::optional<long> parseFdInfoMountId(std::string_view fdinfo);
// Whether a /proc/<pid>/maps text maps a file of the device major:minor.
bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor);

// "1234 sleep, 1240 bash": what a busy error names.
std::string describeHolders(const std::vector<Holder>& holders);

}  // namespace kavri::diskimage
