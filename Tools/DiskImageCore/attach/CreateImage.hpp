// Making a new encrypted sparse bundle: its files, its partition table (one
// partition, the container, 1 MiB from the start and ending 1 MiB before the
// end, where the backup table lies) and its btrfs file system, written
// through a private attach of the new image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "DiskImageCore/bundle/ImageLayout.hpp"
#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

// btrfs refuses devices below about 109 MiB.
inline constexpr std::uint64_t kMinimumImageSize = 128 * kMiB;

struct CreateRequest {
  std::filesystem::path image;  // ".sparsebundle" is appended when missing
  std::uint64_t sizeBytes = 0;  // rounded up to whole MiB
  std::string volumeName;
  SecureBytes passphrase;
  // The caller says so when the passphrase is random key material rather
  // than typed by a person: the token then skips the costly stretching.
  bool randomPassphrase = false;
};

// The token's key derivation for a passphrase of that kind.
KdfParameters tokenKdf(bool randomPassphrase);

// Returns the bundle's path. On failure nothing of the new bundle is left.
std::filesystem::path createImage(const CreateRequest& request, PrivilegedOps& ops);

}  // namespace kavri::diskimage
