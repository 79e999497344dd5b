// The file-system side of a drive folder for creating, adding and deleting
// drives. A drive folder that is a symbolic link, not a folder, or someone
// else's is refused: never followed, written or deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::DriveFolder {

// The path with the drive extension added unless it already ends in one.
std::filesystem::path withVaultExtension(const std::filesystem::path& path);

// Why the folder must not be used ("is a symbolic link", "belongs to another
// user", "is not a folder"); none when it is a real folder of ours or does
// not exist at all.
std::optional<std::string> refusal(const std::filesystem::path& folder);

// Makes `home` (with its parents) unless it is there, refusing one that is
// unsafe, then the new drive folder `root` inside it with mode 0700. A root
// that exists already is an error: a new drive never takes over a folder.
// Throws std::filesystem::filesystem_error.
void create(const std::filesystem::path& home, const std::filesystem::path& root);

// Removes the drive folder with everything in it; a folder that does not
// exist is nothing to remove. Throws std::filesystem::filesystem_error, and
// refuses (removing nothing) a folder that refusal() names.
void remove(const std::filesystem::path& root);

}  // namespace kavri::DriveFolder
