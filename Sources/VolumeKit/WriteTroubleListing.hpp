// Reads, from the disk tool's listing, which attached drives have writes
// their folder refused (the helper's record, shown per image).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VolumeKit/VolumeManager.hpp"

namespace kavri::WriteTroubleListing {

// Every image of an "info -plist" listing that shows write trouble; an
// unreadable listing or entry shows none.
std::vector<DriveWriteTrouble> parse(std::span<const std::uint8_t> infoPlist);

}  // namespace kavri::WriteTroubleListing
