// The symmetric primitives of the vault core: HKDF-SHA256, AES-256-GCM and
// SHA-256, all from OpenSSL's libcrypto. Every unlocker wrapping and the decoy
// control block are built from these and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::Crypto {

inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t nonceLength = 12;
inline constexpr std::size_t tagLength = 16;

// One AES-GCM sealed value: the nonce, then the ciphertext with its 16-byte
// tag appended. WrappedKey is its text form in the drive header.
struct GCMBox {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertextAndTag;
  bool operator==(const GCMBox&) const = default;
};

// The cipher library itself refused to seal (it never does with a 32-byte key
// and a sane length, but its answer is passed on rather than swallowed).
class CipherFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RFC 5869 HKDF with SHA-256. An empty salt acts as RFC 5869's default salt.
// An output length of 0 or above 8160 is a programming error and fatal.
SecureBytes hkdfSHA256(const SecureBytes& ikm, std::span<const std::uint8_t> salt, std::string_view info,
                       std::size_t outputLength);

// AES-256-GCM under a fresh random 12-byte nonce. A key that is not 32 bytes
// is fatal; a failure of the cipher throws CipherFailure.
GCMBox gcmSeal(const SecureBytes& key, const SecureBytes& plaintext, std::span<const std::uint8_t> aad);

// Opens a box sealed by gcmSeal. A key that is not 32 bytes is fatal; every
// other failure (short nonce or ciphertext, wrong key, wrong AAD, any changed
// byte, an empty plaintext) is FenwardenError::unwrapFailed.
SecureBytes gcmOpen(const SecureBytes& key, const GCMBox& box, std::span<const std::uint8_t> aad);

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::span<const std::uint8_t> data);

// The UTF-8 bytes of a text, for AADs and salts built from drive ids.
inline std::span<const std::uint8_t> utf8(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kavri::Crypto
