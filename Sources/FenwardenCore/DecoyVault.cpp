#include "FenwardenCore/DecoyVault.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/Fatal.hpp"

namespace kavri::DecoyVault {

namespace {
constexpr std::size_t kKeyLength = 32;
constexpr std::string_view kBandLabel = "Quellmark-Decoy-Band-v1";
constexpr std::size_t kPassphraseSourceBytes = 24;
}  // namespace

SecureBytes containerKey(const SecureBytes& password, std::string_view vaultID, std::uint32_t iterations) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX)) {
    fatalError("decoy key: iteration count out of range");
  }
  if (password.size() > static_cast<std::size_t>(INT_MAX) || vaultID.size() > static_cast<std::size_t>(INT_MAX)) {
    fatalError("decoy key: input too long");
  }
  SecureBytes key(static_cast<std::ptrdiff_t>(kKeyLength));
  const auto salt = Crypto::utf8(vaultID);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.bytes().data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(kKeyLength), key.mutableBytes().data()) != 1) {
    fatalError("decoy key: PBKDF2-HMAC-SHA512 failed");
  }
  return key;
}

std::optional<std::int64_t> bandStart(std::string_view vaultID, std::int64_t totalBands, std::int64_t needed) {
  const std::int64_t t = totalBands;
  if (t < 1 || needed < 1 || t < needed) return std::nullopt;
  // An empty id has no key material to derive from; no header holds one.
  if (vaultID.empty()) return std::nullopt;

  std::uint64_t v = 0;
  {
    const SecureBytes ikm(Crypto::utf8(vaultID));
    const SecureBytes derived = Crypto::hkdfSHA256(ikm, {}, kBandLabel, 8);
    ikm.zeroize();
    for (std::uint8_t b : derived.bytes()) v = (v << 8) | b;
    derived.zeroize();
  }

  // Computed in double and truncated, exactly as the placement was defined, so
  // every build finds the same band for the same drive.
  const auto lo = static_cast<std::int64_t>(static_cast<double>(t) * 0.55);
  const auto a = static_cast<std::int64_t>(static_cast<double>(t) * 0.95);
  const std::int64_t hi = std::min(t - needed, a);
  if (hi < lo) return std::nullopt;
  const auto width = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(v % width);
}

SecureBytes randomContainerPassphrase() {
  const SecureBytes source = SecureBytes::random(static_cast<std::ptrdiff_t>(kPassphraseSourceBytes));
  // 24 bytes are whole base64 quanta, so the unpadded base64url text differs
  // from standard base64 only in its two alphabet characters.
  std::string text = Base64URL::encode(source);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  SecureBytes out = SecureBytes::fromText(text);
  secureWipe(text.data(), text.size());
  return out;
}

}  // namespace kavri::DecoyVault
