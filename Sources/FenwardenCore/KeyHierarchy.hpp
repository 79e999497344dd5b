// The key hierarchy of a drive: one random 32-byte volume master key (VMK),
// wrapped once per unlocker under a key-encryption key (KEK) that only that
// unlocker can re-create, and the disk image's passphrase derived from it.
//
// The labels and AAD layouts below are part of the on-disk header format:
// changing any of them makes every existing drive unopenable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::KeyHierarchy {

inline constexpr std::size_t vmkLength = 32;
// The hmac-secret salt that callers draw for a new security-key unlocker.
inline constexpr std::size_t saltLength = 32;
// The per-wrapping salt of the KEK derivation.
inline constexpr std::size_t hkdfSaltLength = 32;

namespace Info {
inline constexpr std::string_view fidoKEK = "Fenwarden-KEK-v1";
inline constexpr std::string_view recoveryKEK = "Fenwarden-Recovery-v1";
}  // namespace Info

SecureBytes generateVMK();

// The ASCII bytes of the VMK's unpadded base64url text (43 characters); they
// reach the disk tool only on its standard input.
SecureBytes passphrase(const SecureBytes& vmk);

// vault_id's UTF-8 bytes followed directly by the credential id bytes.
std::vector<std::uint8_t> fidoAAD(std::string_view vaultID, std::span<const std::uint8_t> credentialID);
// vault_id's UTF-8 bytes followed directly by "recovery".
std::vector<std::uint8_t> recoveryAAD(std::string_view vaultID);

SecureBytes fidoKEK(const SecureBytes& secret, std::span<const std::uint8_t> hkdfSalt);
SecureBytes recoveryKEK(const SecureBytes& entropy, std::span<const std::uint8_t> hkdfSalt);

Crypto::GCMBox wrap(const SecureBytes& vmk, const SecureBytes& kek, std::span<const std::uint8_t> aad);
SecureBytes unwrap(const Crypto::GCMBox& box, const SecureBytes& kek, std::span<const std::uint8_t> aad);

}  // namespace kavri::KeyHierarchy
