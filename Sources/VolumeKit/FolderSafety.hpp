// The folders both programs write into and delete from (the product folder,
// the temporary folder and the wrapper root) must be real folders of the
// user who runs the program. One that is a symbolic link or belongs to
// someone else is refused: never followed, never written, never deleted,
// since the wrapper root is removed recursively.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::FolderSafety {

// Why the folder may not be used; absent when it is a real folder of ours.
// A folder that does not exist is refused too ("does not exist").
std::optional<std::string> refusal(const std::filesystem::path& folder);

// Creates the folder with any missing parents, checks it and, when a mode is
// given, gives it that mode. Throws std::filesystem::filesystem_error when it
// cannot be created or is refused.
void ensureFolder(const std::filesystem::path& folder, std::optional<mode_t> mode = std::nullopt);

}  // namespace kavri::FolderSafety
