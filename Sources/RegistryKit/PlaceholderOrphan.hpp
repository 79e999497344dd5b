// Which image, if any, the placeholder may detach at its fixed mount point
// before it attaches: only one that lies under our own wrapper folder (a
// placeholder or a decoy wrapper left over from an earlier run), never the
// open decoy drive, a drive the user unlocked, or anyone else's image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "VolumeKit/VolumeManager.hpp"

namespace kavri::PlaceholderOrphan {

// From the disk tool's "info -plist" listing.
std::optional<MountPoint> pick(std::span<const std::uint8_t> infoPlist, const std::filesystem::path& fixedMountPoint,
                               const std::filesystem::path& wrapperRoot,
                               const std::optional<std::filesystem::path>& keep);

// Asks the disk tool; none when nothing of ours is there or it cannot say.
std::optional<MountPoint> find(const std::filesystem::path& fixedMountPoint, const std::filesystem::path& wrapperRoot,
                               const std::optional<std::filesystem::path>& keep) noexcept;

}  // namespace kavri::PlaceholderOrphan
