// The cryptography of the software authenticator, all from OpenSSL: P-256 keys
// (ECDH key agreement and ES256 signatures), SHA-256, HMAC-SHA256 and the
// AES-256-CBC with a zero IV that PIN protocol 1 uses.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace softkey {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
Bytes concat(ByteView a, ByteView b);
// The first 16 bytes (all of them when there are fewer): PIN protocol 1's LEFT(x, 16).
Bytes left16(ByteView bytes);

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
// PIN protocol 1: AES-256-CBC, IV of zeros, no padding; the length must be a
// multiple of 16 (nullopt otherwise).
std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView data);
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView data);
Bytes randomBytes(std::size_t count);

// A P-256 key pair, or a public key alone.
class EcKey {
 public:
  static EcKey generate();
  // nullopt when the point is not on the curve.
  static std::optional<EcKey> fromPublic(ByteView x, ByteView y);

  Bytes x() const;
  Bytes y() const;
  // The x coordinate of the ECDH shared point with the peer.
  std::optional<Bytes> sharedX(const EcKey& peer) const;
  // ECDSA over SHA-256, DER encoded.
  Bytes signES256(ByteView data) const;

 private:
  explicit EcKey(EVP_PKEY* key);
  Bytes coordinate(const char* name) const;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace softkey
