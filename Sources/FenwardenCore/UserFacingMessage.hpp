// The fixed English sentence the user sees for each error.
#pragma once

#include <exception>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"

namespace kavri::UserFacingMessage {

inline constexpr const char* genericFailure = "Something went wrong. Please try again.";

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

}  // namespace kavri::UserFacingMessage
