// The ways a normal detach can fail other than a drive in use, as the disk
// tool answers them: its status and words, and the error the application
// makes of them. Shared by the tests of the menu's Lock.
#pragma once

#include <string>
#include <vector>

#include "FenwardenCore/ToolContract.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

namespace kavri::test {

struct DetachFailure {
  int status;
  const char* words;

  FenwardenError error() const {
    ProcessResult answer;
    answer.exitCode = status;
    answer.stderr.assign(words, words + std::char_traits<char>::length(words));
    return HdiutilVolumeManager::errorFor(answer);
  }
};

inline const std::vector<DetachFailure>& notBusyDetachFailures() {
  static const std::vector<DetachFailure> failures = {
      {ToolContract::status::serviceMissing, "hdiutil: detach failed - udisksd is not running"},
      {ToolContract::status::serviceStopped, "hdiutil: detach failed - the disk service stopped"},
      {ToolContract::status::notFound, "hdiutil: detach failed - no such device"},
      {ToolContract::status::failure, "hdiutil: detach failed"},
      {ToolContract::status::notPermitted, "hdiutil: the disk-image helper may not be run"},
      {ToolContract::status::fileSystemDamaged, "hdiutil: detach failed - damaged"},
      // The shell's status for a program that could not run.
      {126, "hdiutil: cannot run the disk-image helper"},
  };
  return failures;
}

}  // namespace kavri::test
