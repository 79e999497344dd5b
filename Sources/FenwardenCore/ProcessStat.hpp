// The fields of /proc/<pid>/stat that tell a process apart from a later one
// given the same id, and whether it still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavri {

struct ProcessStat {
  char state = '?';              // R, S, D, Z, ...
  pid_t parent = 0;
  std::uint64_t startTime = 0;   // clock ticks after boot
};

// The second field (the command name in parentheses) may itself hold spaces
// and parentheses, so the fields are read after its last ')'.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

}  // namespace kavri
