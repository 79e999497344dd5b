// What /proc tells about a process: whether the one we started still runs
// (a recycled process id has another start time) and where its program is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavri::diskimage {

struct ProcessStatus {
  char state = '?';              // R, S, D, Z, ...
  pid_t parent = 0;
  std::uint64_t startTime = 0;   // clock ticks after boot
};

std::optional<ProcessStatus> processStatus(pid_t pid);
// Parses the text of /proc/<pid>/stat, whose second field (the command name
// in parentheses) may itself hold spaces and parentheses.
std::optional<ProcessStatus> parseProcessStat(const std::string& text);
// True when the process runs (not a zombie) and started at startTime.
bool processAlive(pid_t pid, std::uint64_t startTime);
std::optional<std::string> processExecutable(pid_t pid);

}  // namespace kavri::diskimage
