// The folders of the tools' state are trusted only when they are the user's
// own and closed to everyone else: in a run-time folder that others may
// write to (XDG_RUNTIME_DIR pointing into a shared sticky folder), another
// user could make them first and then hold the user's image locks or move
// their attachment records away.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::diskimage {

// Why a folder with this lstat() answer is not the user's own with the mode
// given, or nothing when it is.
std::optional<std::string> foreignFolderReason(const struct stat& info, uid_t user, mode_t mode);

// Throws, naming the folder and what is wrong with it, unless it is a folder
// (not a link) of the effective user's with exactly the mode given.
void requireOwnFolder(const std::filesystem::path& path, mode_t mode);

}  // namespace kavri::diskimage
