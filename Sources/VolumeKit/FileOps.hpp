// Moving band files: a decoy image made on another file system still moves
// into the host's slots.
#pragma once

#include <filesystem>

namespace kavri::FileOps {

// Renames; across file systems copies (flushed) and then removes the source.
// Throws std::filesystem::filesystem_error.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavri::FileOps
