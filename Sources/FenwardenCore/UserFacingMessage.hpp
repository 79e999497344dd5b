// The fixed English sentence the user sees for each error.
#pragma once

#include <exception>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"

namespace kavri::UserFacingMessage {

inline constexpr const char* genericFailure = "Something went wrong. Please try again.";
// A drive cannot open while /etc/fuse.conf lacks user_allow_other.
inline constexpr const char* fuseSettingMissing =
    "KAVRI Drives can\u2019t open on this computer yet: /etc/fuse.conf lacks the line \u201cuser_allow_other\u201d, "
    "which lets the system read the drive from KAVRI. An administrator adds it with:\n"
    "echo user_allow_other | sudo tee -a /etc/fuse.conf";
// A drive cannot open for a user outside group kavri.
inline constexpr const char* notInGroupKavri =
    "Your account can\u2019t open KAVRI Drives yet: only members of the group \u201ckavri\u201d may. An "
    "administrator adds you with:\nsudo adduser YOUR-USER-NAME kavri\nThe change holds from your next login.";

// Never fails. hdiutilFailure logs "[KAVRI] operation failed (code %d): %@"
// each time its text is asked for.
std::string text(const FenwardenError& error);
// Any other error logs "[KAVRI] unexpected error: %@" and gives genericFailure.
std::string text(const std::exception& error);
std::string text(std::exception_ptr error);

// The text with every absolute path in it replaced by "<path>", for the log
// lines above.
std::string withoutPaths(const std::string& text);

// A registered drive whose folder is no longer where it was registered
// (renamed, moved or deleted); `folder` is where it was.
std::string folderMissing(const std::string& folder);
// A drive at `folder` on the removable disk `disk`, which is not mounted.
std::string diskNotConnected(const std::string& folder, const std::string& disk);

}  // namespace kavri::UserFacingMessage
