// Where a drive's decoy region lies, and the blocking file work every decoy
// operation shares. Called off the main executor only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "FenwardenCore/SecureBytes.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri::DecoyRegion {

struct Place {
  std::filesystem::path bundle;  // the real drive's container.sparsebundle
  SparsebundleLayout layout;
  std::int64_t start = 0;  // the control band
};

// Throws the layout's read error; none when the image has no decoy region.
std::optional<Place> locate(const std::filesystem::path& driveRoot, const std::string& vaultID);

// Wrapper bundles link the decoy's bands, so the drive folder must share a
// file system with the temporary folder: DecoySetupError::otherFileSystem
// otherwise, before anything is detached or moved.
void requireLinkable(const std::filesystem::path& bundle);

using LimitImage =
    std::function<void(const std::filesystem::path& image, const SecureBytes& passphrase, std::int64_t limitEnd)>;

// Writes a fresh, empty decoy image into the region, sealed under password.
void rebuild(const SecureBytes& password, const Place& place, const std::string& vaultID, VolumeManager& volume,
             const LimitImage& limit);

}  // namespace kavri::DecoyRegion
