// What a read-only check of a file system concluded, read from the tool that
// ran it. A check that could not run (the device unreadable, the file system
// mounted, the tool missing or killed) is no finding about the file system,
// and a caller must not tell it apart from a sound one by the exit status
// alone: both btrfs tools end with the same status for either.
#pragma once

#include "DiskImageCore/common/Command.hpp"

namespace kavri::diskimage {

enum class CheckVerdict { sound, damaged, notChecked };

struct FileSystemCheck {
  CheckVerdict verdict = CheckVerdict::notChecked;
  CommandResult output;  // the tool's, or why no tool ran
};

// `btrfs check --readonly`: status 1 both for damage and for a device it
// could not open; damage shows in what it says.
CheckVerdict verdictOfCheck(const CommandResult& result);
// `btrfs scrub start -B -r`: status 3 for errors found, 1 when it could not
// run.
CheckVerdict verdictOfScrub(const CommandResult& result);

}  // namespace kavri::diskimage
