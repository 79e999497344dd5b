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

// Kernel threads are left out; ourGroups as DeviceHolders::find takes them.
std::vector<Holder> findHolders(const std::vector<DeviceHolders::Device>& devices, const std::vector<long>& ourGroups);

// "mnt_id:" of a /proc/<pid>/fdinfo/<fd> text.
std::optional<long> parseFdInfoMountId(std::string_view fdinfo);
// Whether a /proc/<pid>/maps text maps a file of the device major:minor.
bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor);

// "1234 sleep, 1240 bash": what a busy error names.
std::string describeHolders(const std::vector<Holder>& holders);

}  // namespace kavri::diskimage
