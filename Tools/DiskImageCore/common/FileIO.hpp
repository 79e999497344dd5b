// Whole-file reads and atomic writes for the small files of a bundle and of
// the tools' own state (property lists, token, records).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavri::diskimage {

// Absent when the file does not exist; throws for other failures, for a
// file larger than maxBytes and for anything but a regular file.
std::optional<std::vector<std::uint8_t>> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces the target as a whole, durably (file and folder synced), so that
// readers see the old or the new content, never a mix.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text, unsigned mode);

// One line of text from a file (sysfs and procfs attributes), without its
// line end; absent when the file cannot be read.
std::optional<std::string> readLine(const std::filesystem::path& path);

// Frees a byte range of a file (its bytes then read as zeros).
void punchHole(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length);

}  // namespace kavri::diskimage
