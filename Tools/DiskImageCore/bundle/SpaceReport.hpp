// The space report of a mounted btrfs, asked of the file system itself
// (BTRFS_IOC_SPACE_INFO). Any user who can open its top folder may ask, so
// the desktop user's tools read it as the administrator's do.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kavri::diskimage {

// What the file system at mountPoint needs of its device (SpaceNeeded.hpp).
std::uint64_t spaceNeededAt(const std::filesystem::path& mountPoint);

}  // namespace kavri::diskimage
