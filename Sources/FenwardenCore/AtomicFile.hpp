// Small-file operations that survive a crash and a power loss: a replaced
// file holds either all of its old bytes or all of its new ones, and every
// rename, removal and new file is on disk (folder synced) before the call
// returns, so a sequence of these steps is never reordered by the disk.
//
// Failures throw std::filesystem::filesystem_error carrying errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kavri::AtomicFile {

// Writes bytes to a new file beside the target (created with `mode`, never
// readable by others while it is written), syncs it and renames it over the
// target. An existing target is replaced as a whole or not at all.
void write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, mode_t mode);

// The whole content of a regular file, or none when it cannot be read
// (absent, no permission, not a regular file, larger than maxSize).
std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& file, std::size_t maxSize);
// The same, but a file that cannot be read throws, with errno's reason (EISDIR
// or EINVAL for something that is not a regular file, EFBIG when too large).
std::vector<std::uint8_t> readAll(const std::filesystem::path& file, std::size_t maxSize);

// rename(2), then sync the folder.
void move(const std::filesystem::path& from, const std::filesystem::path& to);
// unlink(2), then sync the folder.
void remove(const std::filesystem::path& file);
// chmod(2).
void setMode(const std::filesystem::path& file, mode_t mode);
// Creates the folder and any missing parents, each with `mode`; existing
// folders are accepted as they are.
void createFolders(const std::filesystem::path& folder, mode_t mode);
// True when something exists at the path (a dangling link counts).
bool exists(const std::filesystem::path& path) noexcept;

}  // namespace kavri::AtomicFile
