// The unlocker operations: wrap a drive's master key for a security key or
// for the recovery phrase, unwrap it again, and the rules for which unlockers
// a drive may lose and what the next key's id is.
//
// Wrapping format (shared by every reader and writer of a header):
//   KEK = HKDF-SHA256(secret, hkdf_salt (32 random bytes), label, 32)
//   AAD = vault_id (UTF-8) || credential id bytes   for security keys
//         vault_id (UTF-8) || "recovery"            for the recovery phrase
//   wrapped_vmk = AES-256-GCM(KEK, VMK, AAD) under a fresh 12-byte nonce
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::VaultCrypto {

// The header's text form of a sealed box, and back. A text that is not valid
// base64url throws FenwardenError::headerCorrupt(false); lengths are left to
// gcmOpen.
WrappedKey wrappedKey(const Crypto::GCMBox& box);
Crypto::GCMBox toBox(const WrappedKey& wrapped);

// type is fido2HmacSecret or fido2PRF; the wrapping is the same for both. The
// VMK and the secret stay the caller's to zero.
Unlocker makeFidoUnlocker(std::string id, std::optional<std::string> label, std::span<const std::uint8_t> credentialID,
                          std::span<const std::uint8_t> salt, const SecureBytes& secret, const SecureBytes& vmk,
                          std::string_view vaultID, std::string createdAt, UnlockerType type);

Unlocker makeRecoveryUnlocker(std::string id, const SecureBytes& entropy, const SecureBytes& vmk,
                              std::string_view vaultID, std::string createdAt);

// Undecodable header fields throw headerCorrupt(false) before any
// cryptography runs; a wrong secret, drive id or credential throws
// unwrapFailed. The unlocker's type is not checked.
SecureBytes unwrapVMK(const Unlocker& unlocker, const SecureBytes& secret, std::string_view vaultID);
SecureBytes unwrapVMKWithRecovery(const Unlocker& unlocker, const SecureBytes& entropy, std::string_view vaultID);

// Whether removing that unlocker still leaves the recovery phrase and at least
// one other unlocker. Callers refuse with wouldLeaveTooFewUnlockers.
bool canRevoke(const Header& header, std::string_view unlockerID);

// "u-" and one more than the largest "u-<number>" id, at least two digits.
// Throws std::overflow_error when the largest is already INT64_MAX.
std::string nextFidoUnlockerID(const Header& header);

}  // namespace kavri::VaultCrypto
