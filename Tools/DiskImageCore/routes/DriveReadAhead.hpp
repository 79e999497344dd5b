// The read-ahead a drive's file system gets at mount: the administrator's
// route sets it itself, the desktop user's route through our udev rule
// (Resources/udev), which must name the same value.
#pragma once

#include <string_view>

namespace kavri::diskimage {

// Every request to the image crosses into the helper and back, so a long
// read needs more of them in flight than btrfs's own 4 MiB gives.
inline constexpr std::string_view kDriveReadAheadKiB = "16384";

}  // namespace kavri::diskimage
