// The cryptographic half of the decoy drive: where its region lies inside the
// real image, the key a decoy password opens, and the sealed control block
// that says how to rebuild and attach the decoy image.
//
// Testing a typed PIN against the decoy password means deriving containerKey
// from it and trying openControlBlock (keyOpening): unwrapFailed means "not
// the decoy password" and is indistinguishable from a damaged block on
// purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::DecoyVault {

inline constexpr std::size_t controlBlockSize = 16384;
inline constexpr std::uint32_t pbkdf2Iterations = 200000;
// Band slots reserved after the control band; also the most band indices a
// control block may hold.
inline constexpr std::int64_t reservedBands = 1280;

struct Control {
  // Length of the decoy image's token file; 1...9999999 in a block that opens.
  std::int64_t tokenLength = 0;
  // The decoy image's passphrase (UTF-8). It is a secret, so it lives in
  // SecureBytes rather than a string; it reaches the disk tool on stdin.
  SecureBytes containerPassphrase;
  // Element k: the decoy band number stored in host slot start + 1 + k.
  std::vector<std::int64_t> bandIndices;

  std::int64_t bandCount() const noexcept { return static_cast<std::int64_t>(bandIndices.size()); }
  friend bool operator==(const Control& a, const Control& b) noexcept {
    return a.tokenLength == b.tokenLength && a.containerPassphrase == b.containerPassphrase &&
           a.bandIndices == b.bandIndices;
  }
};

// PBKDF2-HMAC-SHA512 of the password with the drive id's UTF-8 bytes as salt,
// 32 bytes. Callers pass pbkdf2Iterations; an iteration count of 0 is a
// programming error and fatal.
SecureBytes containerKey(const SecureBytes& password, std::string_view vaultID, std::uint32_t iterations);

// The host band that holds the control block, derived from the drive id and
// the real image's band count alone; the decoy's slots follow it. None when
// the image is too small, the arguments are out of range or the id is empty.
std::optional<std::int64_t> bandStart(std::string_view vaultID, std::int64_t totalBands, std::int64_t needed);

// Exactly controlBlockSize bytes. A record too large for the block throws
// FenwardenError::unwrapFailed; a negative token length or index, or a field
// too large for its 32-bit slot, throws std::invalid_argument.
std::vector<std::uint8_t> sealControlBlock(const Control& control, const SecureBytes& key, std::string_view vaultID);

// Every malformed, foreign or wrongly keyed block throws unwrapFailed.
Control openControlBlock(std::span<const std::uint8_t> block, const SecureBytes& key, std::string_view vaultID);

// How a password becomes a block's key: containerKey, or a stand-in that
// counts in tests.
using KeyDerivation = std::function<SecureBytes(const SecureBytes& password, std::string_view vaultID,
                                                std::uint32_t iterations)>;

// Tries each form of a typed password (say its normal form and the bytes as
// typed) against a drive's control block: the key of the first form that
// opens it, else none. Every form is derived and tried, whichever opens, and
// a drive without a block (none was ever written, or it cannot be read) has
// each form tried against a stand-in sealed under a key nobody holds: the
// check costs the same whether or not the drive has a decoy, so its time
// tells nothing of one.
std::optional<SecureBytes> keyOpening(std::span<const SecureBytes> forms,
                                      std::optional<std::span<const std::uint8_t>> block, std::string_view vaultID,
                                      const KeyDerivation& derive = containerKey);

// 24 random bytes in standard base64: 32 characters, never padded.
SecureBytes randomContainerPassphrase();

}  // namespace kavri::DecoyVault
