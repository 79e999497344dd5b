#include "DiskImageCore/routes/FileSystemCheck.hpp"

#include <array>
#include <string_view>

namespace kavri::diskimage {

namespace {

// What btrfs check says once it has read the device and judged what it found
// there: the full check's last line, no valid superblock, and trees it could
// not open past the superblock.
constexpr std::array<std::string_view, 3> kFindings{"error(s) found", "No valid Btrfs found", "cannot open file system"};

bool says(const CommandResult& result, std::string_view text) {
  return result.err.find(text) != std::string::npos || result.out.find(text) != std::string::npos;
}

}  // namespace

CheckVerdict verdictOfCheck(const CommandResult& result) {
  if (result.status == 0) return CheckVerdict::sound;
  if (result.status != 1) return CheckVerdict::notChecked;
  // Refused before reading anything: mounted, or the device would not open.
  if (says(result, "is currently mounted") || says(result, "could not check mount status"))
    return CheckVerdict::notChecked;
  for (const auto finding : kFindings)
    if (says(result, finding)) return CheckVerdict::damaged;
  return CheckVerdict::notChecked;
}

CheckVerdict verdictOfScrub(const CommandResult& result) {
  switch (result.status) {
    case 0:
      return CheckVerdict::sound;
    case 3:
      return CheckVerdict::damaged;
    default:
      return CheckVerdict::notChecked;
  }
}

}  // namespace kavri::diskimage
