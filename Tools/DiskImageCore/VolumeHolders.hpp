// The processes that keep a mounted volume busy: an open file on it, their
// working or root folder in it, or a file of it mapped into their memory.
// Read from /proc without touching the volume's files themselves, so that a
// volume whose helper no longer answers cannot hold the search up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::diskimage {

struct HeldMount {
  long mountId = 0;
  unsigned major = 0;  // of the mounted file system, as mappings name it
  unsigned minor = 0;
};

struct Holder {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  std::string command;
  // This process or one of its ancestors: the program that asked for the
  // detach, which must survive it.
  bool asking = false;

  bool operator==(const Holder&) const = default;
};

// Kernel threads are left out.
std::vector<Holder> findHolders(const std::vector<HeldMount>& mounts);

// "mnt_id:" of a /proc/<pid>/fdinfo/<fd> text.
std::optional<long> parseFdInfoMountId(std::string_view fdinfo);
// Whether a /proc/<pid>/maps text maps a file of the device major:minor.
bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor);

// "1234 sleep, 1240 bash": what a busy error names.
std::string describeHolders(const std::vector<Holder>& holders);

}  // namespace kavri::diskimage
