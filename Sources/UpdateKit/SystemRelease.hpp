// Whether this system is at least the release a manifest asks for. On Debian
// the system's release is the text of /etc/debian_version ("12.7").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavri::SystemRelease {

inline const std::filesystem::path debianVersionFile = "/etc/debian_version";

// Compares major, minor and patch (missing ones count as 0; a fourth number
// of the minimum is ignored). No release text at all counts as older than
// any minimum (so does an empty file); a release that is not dotted numbers (a testing or unstable
// system, "trixie/sid") counts as newer.
bool isAtLeast(const std::optional<std::string_view>& release, const std::vector<int>& minimum);

// The same with the release read from a file (white space around it ignored).
bool fileIsAtLeast(const std::filesystem::path& releaseFile, const std::vector<int>& minimum);

}  // namespace kavri::SystemRelease
