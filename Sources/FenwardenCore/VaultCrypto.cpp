/*
 * Seals a drive's master key once per unlocker, under a key derived from that unlocker's own
 * secret, and opens it again. Wrapping runs from the raw secret through a fresh salt and a derived
 * KEK to base64url text; unwrapping decodes the stored salt, repeats the derivation and then
 * decodes and opens the box. Both directions have to build the same AAD, or the box does not open.
 * The two header queries at the end need no key material: they look at unlocker ids and types
 * alone.
 */
#include "FenwardenCore/VaultCrypto.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::VaultCrypto {

namespace {

// A KEK is wiped on every way out of the function that derived it.
struct WipeOnExit {
  // Held by reference, so declare the guard after the secret it wipes: locals are destroyed in
  // reverse order, and the wipe then runs while the secret still exists.
  const SecureBytes& secret;
  ~WipeOnExit() { secret.zeroize(); }
};

std::vector<std::uint8_t> decodeField(std::string_view text) {
  auto bytes = Base64URL::decode(text);
  if (!bytes) throw FenwardenError::headerCorrupt(false);
  return std::move(*bytes);
}

using KEKDerivation = SecureBytes (*)(const SecureBytes&, std::span<const std::uint8_t>);

struct Wrapping {
  std::string hkdfSalt;
  WrappedKey wrappedVMK;
};

Wrapping wrapVMK(KEKDerivation deriveKEK, const SecureBytes& ikm, const SecureBytes& vmk,
                 std::span<const std::uint8_t> aad) {
  // A new salt for each wrap gives a different KEK even when the same secret wraps the same key
  // again.
  const auto hkdfSalt = Randomness::bytes(KeyHierarchy::hkdfSaltLength);
  const SecureBytes kek = deriveKEK(ikm, hkdfSalt);
  const WipeOnExit wipe{kek};
  return Wrapping{Base64URL::encode(hkdfSalt), wrappedKey(KeyHierarchy::wrap(vmk, kek, aad))};
}

SecureBytes unwrapWith(KEKDerivation deriveKEK, const Unlocker& unlocker, const SecureBytes& ikm,
                       std::span<const std::uint8_t> hkdfSalt, std::span<const std::uint8_t> aad) {
  const SecureBytes kek = deriveKEK(ikm, hkdfSalt);
  const WipeOnExit wipe{kek};
  // Decoding can throw here, after the KEK exists; the guard above wipes it on that path too.
  const Crypto::GCMBox box = toBox(unlocker.wrappedVMK);
  return KeyHierarchy::unwrap(box, kek, aad);
}

// "+7", "-3" or "12": an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is dropped by hand. Without the second
  // check "+-3" would be read as -3.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early means trailing text, as in "12a". Empty text and numbers beyond 64 bits come
  // back as an error code and are refused as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

WrappedKey wrappedKey(const Crypto::GCMBox& box) {
  return WrappedKey{Base64URL::encode(box.nonce), Base64URL::encode(box.ciphertextAndTag)};
}

Crypto::GCMBox toBox(const WrappedKey& wrapped) {
  Crypto::GCMBox box;
  box.nonce = decodeField(wrapped.nonce);
  box.ciphertextAndTag = decodeField(wrapped.ciphertextAndTag);
  return box;
}

Unlocker makeFidoUnlocker(std::string id, std::optional<std::string> label, std::span<const std::uint8_t> credentialID,
                          std::span<const std::uint8_t> salt, const SecureBytes& secret, const SecureBytes& vmk,
                          std::string_view vaultID, std::string createdAt, UnlockerType type) {
  // The AAD takes the raw credential bytes, while the header keeps their base64url text, so
  // unwrapVMK decodes that text before building its own AAD.
  Wrapping w = wrapVMK(&KeyHierarchy::fidoKEK, secret, vmk, KeyHierarchy::fidoAAD(vaultID, credentialID));
  Unlocker u;
  u.id = std::move(id);
  u.type = type;
  u.label = std::move(label);
  u.rpID = std::string(Header::rpID);
  u.credentialID = Base64URL::encode(credentialID);
  u.salt = Base64URL::encode(salt);
  u.hkdfSalt = std::move(w.hkdfSalt);
  u.wrappedVMK = std::move(w.wrappedVMK);
  u.createdAt = std::move(createdAt);
  return u;
}

Unlocker makeRecoveryUnlocker(std::string id, const SecureBytes& entropy, const SecureBytes& vmk,
                              std::string_view vaultID, std::string createdAt) {
  Wrapping w = wrapVMK(&KeyHierarchy::recoveryKEK, entropy, vmk, KeyHierarchy::recoveryAAD(vaultID));
  Unlocker u;
  u.id = std::move(id);
  u.type = UnlockerType::recoveryPhrase;
  u.hkdfSalt = std::move(w.hkdfSalt);
  u.wrappedVMK = std::move(w.wrappedVMK);
  u.createdAt = std::move(createdAt);
  return u;
}

SecureBytes unwrapVMK(const Unlocker& unlocker, const SecureBytes& secret, std::string_view vaultID) {
  const auto hkdfSalt = decodeField(unlocker.hkdfSalt);
  // makeRecoveryUnlocker sets no credential id, so a recovery unlocker passed in here by mistake
  // ends at this check.
  if (!unlocker.credentialID) throw FenwardenError::headerCorrupt(false);
  const auto credentialID = decodeField(*unlocker.credentialID);
  return unwrapWith(&KeyHierarchy::fidoKEK, unlocker, secret, hkdfSalt, KeyHierarchy::fidoAAD(vaultID, credentialID));
}

SecureBytes unwrapVMKWithRecovery(const Unlocker& unlocker, const SecureBytes& entropy, std::string_view vaultID) {
  const auto hkdfSalt = decodeField(unlocker.hkdfSalt);
  return unwrapWith(&KeyHierarchy::recoveryKEK, unlocker, entropy, hkdfSalt, KeyHierarchy::recoveryAAD(vaultID));
}

bool canRevoke(const Header& header, std::string_view unlockerID) {
  std::size_t remaining = 0;
  bool recoveryRemains = false;
  for (const Unlocker& u : header.unlockers) {
    if (u.id == unlockerID) continue;
    ++remaining;
    recoveryRemains = recoveryRemains || u.type == UnlockerType::recoveryPhrase;
  }
  // With the phrase and two keys, dropping one key leaves 2 and is allowed; with the phrase and
  // one key it leaves 1 and is refused. An id not in the header skips nothing, so the answer is
  // then about the full list.
  return recoveryRemains && remaining > 1;
}

std::string nextFidoUnlockerID(const Header& header) {
  constexpr std::string_view prefix = "u-";
  std::int64_t maximum = 0;
  for (const Unlocker& u : header.unlockers) {
    // Ids with another prefix, a bare "u-" or a suffix that is no number are passed over. Ids
    // "u-01" and "u-07" give "u-08", without filling the gap; an empty header gives "u-01".
    if (!std::string_view(u.id).starts_with(prefix) || u.id.size() == prefix.size()) continue;
    if (const auto n = signedDecimal(std::string_view(u.id).substr(prefix.size()))) maximum = std::max(maximum, *n);
  }
  // Adding one to the largest value would be signed overflow, which is undefined.
  if (maximum == std::numeric_limits<std::int64_t>::max()) throw std::overflow_error("no unlocker id left");
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "u-%02lld", static_cast<long long>(maximum + 1));
  return buffer;
}

}  // namespace kavri::VaultCrypto
