/*
 * Reads what /proc holds on one process; an entry that is missing or unreadable comes back as an
 * empty result, not as an exception.
 */
#include "DiskImageCore/common/ProcessInfo.hpp"

#include <filesystem>

#include "DiskImageCore/common/FileIO.hpp"

namespace kavri::diskimage {

std::optional<ProcessStatus> processStatus(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = readLine("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parseProcessStat(*text);
}

bool processAlive(pid_t pid, std::uint64_t startTime) {
  const auto status = processStatus(pid);
  // A process that has ended keeps its stat entry and start time until it is reaped, so the state
  // must be looked at too.
  return status && status->startTime == startTime && status->state != 'Z' && status->state != 'X';
}

std::optional<std::string> processExecutable(pid_t pid) {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

}  // namespace kavri::diskimage
