// What /proc tells about a process: whether the one we started still runs
// (a recycled process id has another start time) and where its program is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "FenwardenCore/ProcessStat.hpp"

namespace kavri::diskimage {

using ProcessStatus = ::kavri::ProcessStat;
using ::kavri::parseProcessStat;

std::optional<ProcessStatus> processStatus(pid_t pid);
// True when the process runs (not a zombie) and started at startTime.
bool processAlive(pid_t pid, std::uint64_t startTime);
std::optional<std::string> processExecutable(pid_t pid);

}  // namespace kavri::diskimage
