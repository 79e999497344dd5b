// Whether the user set a decoy password for a drive. Outside the encrypted
// bands nothing may differ between a drive with a decoy and one without (the
// settings once held a per-drive flag that named them), so the answer is kept
// inside the real drive, as an empty hidden file at its root, and learnt each
// time the real drive is open: only then does the app need it (the Manage
// menu, the container-limit notices, the first set opening the new decoy).
#pragma once

#include <filesystem>
#include <string_view>

namespace kavri::DecoyMarker {

inline constexpr std::string_view fileName = ".kavri-decoy-password";

// Blocking. Whether the real drive mounted at `root` carries the marker.
bool present(const std::filesystem::path& root) noexcept;
// Blocking. Writes the marker durably, or removes it; false when that could
// not be done (a drive mounted read-only, a full drive).
bool record(const std::filesystem::path& root, bool set) noexcept;

}  // namespace kavri::DecoyMarker
