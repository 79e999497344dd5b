/*
 * Makes a random volume master key, turns it into the disk passphrase and seals it under
 * key-encryption keys. To wrap, a caller derives a KEK with fidoKEK or recoveryKEK, builds the
 * matching AAD and hands both to wrap. unwrap needs the same KEK and the same AAD bytes, or GCM's
 * tag check does not pass.
 */
#include "FenwardenCore/KeyHierarchy.hpp"

#include <string>

#include "FenwardenCore/Base64URL.hpp"

namespace kavri::KeyHierarchy {

namespace {
constexpr std::string_view kRecoveryAADSuffix = "recovery";
constexpr std::size_t kKEKLength = 32;

// No separator or length goes between the parts: "ab" with the tail bytes 01 02 gives 61 62 01 02.
std::vector<std::uint8_t> concat(std::string_view vaultID, std::span<const std::uint8_t> tail) {
  std::vector<std::uint8_t> aad;
  aad.reserve(vaultID.size() + tail.size());
  const auto head = Crypto::utf8(vaultID);
  aad.insert(aad.end(), head.begin(), head.end());
  aad.insert(aad.end(), tail.begin(), tail.end());
  return aad;
}
}  // namespace

SecureBytes generateVMK() { return SecureBytes::random(static_cast<std::ptrdiff_t>(vmkLength)); }

SecureBytes passphrase(const SecureBytes& vmk) {
  std::string text = Base64URL::encode(vmk);
  SecureBytes out = SecureBytes::fromText(text);
  // An ordinary string does not clear its memory when freed, so the text is overwritten once out
  // has been made from it.
  secureWipe(text.data(), text.size());
  return out;
}

std::vector<std::uint8_t> fidoAAD(std::string_view vaultID, std::span<const std::uint8_t> credentialID) {
  return concat(vaultID, credentialID);
}

std::vector<std::uint8_t> recoveryAAD(std::string_view vaultID) {
  return concat(vaultID, Crypto::utf8(kRecoveryAADSuffix));
}

SecureBytes fidoKEK(const SecureBytes& secret, std::span<const std::uint8_t> hkdfSalt) {
  return Crypto::hkdfSHA256(secret, hkdfSalt, Info::fidoKEK, kKEKLength);
}

SecureBytes recoveryKEK(const SecureBytes& entropy, std::span<const std::uint8_t> hkdfSalt) {
  return Crypto::hkdfSHA256(entropy, hkdfSalt, Info::recoveryKEK, kKEKLength);
}

Crypto::GCMBox wrap(const SecureBytes& vmk, const SecureBytes& kek, std::span<const std::uint8_t> aad) {
  return Crypto::gcmSeal(kek, vmk, aad);
}

SecureBytes unwrap(const Crypto::GCMBox& box, const SecureBytes& kek, std::span<const std::uint8_t> aad) {
  return Crypto::gcmOpen(kek, box, aad);
}

}  // namespace kavri::KeyHierarchy
