// The drive header: the plain records that describe one drive (its id, label,
// image, policy and unlockers). Pure values: no file access, no shared state.
// Byte values (salts, credential ids, nonces, ciphertexts) are held as their
// unpadded base64url text, exactly as they appear in "header.json".
//
// HeaderStore turns these records into JSON and back; nothing else should.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/JSONValue.hpp"

namespace kavri {

// How an unlocker's wrapping secret is obtained. Stored as its raw text.
enum class UnlockerType {
  fido2HmacSecret,  // "fido2-hmac-secret": a security key's hmac-secret output
  fido2PRF,         // "fido2-prf": a security key's PRF output
  recoveryPhrase,   // "recovery-phrase": the recovery phrase's entropy
};

std::string_view rawText(UnlockerType type) noexcept;
// Exact match, case included; any other text has no type.
std::optional<UnlockerType> unlockerTypeFromRawText(std::string_view text) noexcept;

// One wrapped master key: base64url of the 12-byte nonce, and of the
// ciphertext followed by its 16-byte tag. Unknown keys are not kept here.
struct WrappedKey {
  std::string nonce{};
  std::string ciphertextAndTag{};

  bool operator==(const WrappedKey&) const = default;
};

// How the disk image was made.
struct VolumeSpec {
  std::string type{};   // "sparsebundle" for drives this system creates
  std::string fs{};     // "APFS" for drives this system creates
  std::int64_t sizeMB = 0;  // the size the image was created with
  JSONValue::Object extra{};

  static constexpr std::array<std::string_view, 3> knownKeys{"type", "fs", "size_mb"};
  bool operator==(const VolumeSpec&) const = default;
};

// Unlock and lock policy. No range is enforced on gracePeriodSec.
struct Policy {
  bool requirePIN = true;
  std::int64_t gracePeriodSec = 0;  // 0 locks at once when the key is pulled
  bool lockOnSleep = true;          // sleep, screen lock and idle time lock
  JSONValue::Object extra{};

  static constexpr std::array<std::string_view, 3> knownKeys{"require_pin", "grace_period_sec", "lock_on_sleep"};
  bool operator==(const Policy&) const = default;
};

// One way to unlock the drive. A security-key unlocker has label, rpID,
// credentialID and salt; a recovery-phrase unlocker has none of them. Reading
// does not check that relation.
struct Unlocker {
  std::string id{};  // "u-01", "u-02", ...; "u-recovery" for the phrase
  UnlockerType type = UnlockerType::fido2HmacSecret;
  std::optional<std::string> label{};
  std::optional<std::string> rpID{};
  std::optional<std::string> credentialID{};  // base64url of the FIDO2 credential id
  std::optional<std::string> salt{};          // base64url of the 32-byte hmac-secret salt
  std::string hkdfSalt{};                     // base64url of the 32-byte KEK-derivation salt
  WrappedKey wrappedVMK{};
  std::optional<std::string> createdAt{};  // ISO 8601, never parsed
  JSONValue::Object extra{};

  static constexpr std::array<std::string_view, 9> knownKeys{
      "id", "type", "label", "rp_id", "credential_id", "salt", "hkdf_salt", "wrapped_vmk", "created_at"};
  bool operator==(const Unlocker&) const = default;
};

struct Header {
  static constexpr std::int64_t currentVersion = 1;
  // The FIDO2 relying-party id of every drive credential (a product setting).
  static const std::string_view rpID;

  std::string format = "kavri-header";  // never checked on read
  std::int64_t version = currentVersion;
  std::string vaultID{};  // lower-case UUID; unlocker wrapping binds to this exact text
  std::string label{};
  std::string createdAt{};  // ISO 8601, never parsed
  std::string cipher = "aes-256-gcm";  // never checked
  std::string kdf = "hkdf-sha256";     // never checked
  VolumeSpec volume{};
  Policy policy{};
  std::vector<Unlocker> unlockers{};  // stored order
  JSONValue::Object extra{};        // top-level keys this version does not know

  static constexpr std::array<std::string_view, 10> knownKeys{
      "format", "version", "vault_id", "label", "created_at", "cipher", "kdf", "volume", "policy", "unlockers"};

  // The security-key unlockers (hmac-secret or PRF), in stored order.
  std::vector<Unlocker> fidoUnlockers() const;
  // The first recovery-phrase unlocker, if any.
  std::optional<Unlocker> recoveryUnlocker() const;

  bool operator==(const Header&) const = default;
};

}  // namespace kavri
