/*
 * Wraps OpenSSL's hash, cipher, random and P-256 calls so that callers deal in byte vectors and
 * EcKey values. Input of the wrong size, a public key that does not check out and a failed key
 * agreement come back as nullopt; library failures in hashing, encryption, randomness and signing
 * throw through fail. A key from generate can sign and agree, while one from fromPublic holds just
 * the public half and serves as the peer in sharedX.
 */
#include "FidoKit/SoftKey/SoftKeyCrypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace softkey {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("soft key crypto: ") + what); }

// One overload per OpenSSL type lets the single alias Owned find the right free function from the
// pointer's type.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

std::optional<Bytes> aes256Cbc(ByteView key, ByteView data, bool encrypt) {
  if (key.size() != 32 || data.size() % 16 != 0) return std::nullopt;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    fail("cipher init");
  }
  // Padding is on by default in OpenSSL: 32 bytes would then encrypt to 48, and decrypting would
  // expect a pad and strip it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block beyond the input, trimmed below to what was written: 32 bytes in give a
  // 48-byte buffer, n + m = 32, and 32 bytes out.
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    fail("cipher");
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

}  // namespace

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The clamp keeps the end iterator inside the view: 32 bytes give 16, 10 bytes give 10.
Bytes left16(ByteView bytes) { return Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(16, bytes.size())); }

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) fail("sha256");
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) ==
      nullptr) {
    fail("hmac");
  }
  return out;
}

std::optional<Bytes> aes256CbcEncrypt(ByteView key, ByteView data) { return aes256Cbc(key, data, true); }
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView data) { return aes256Cbc(key, data, false); }

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("random");
  return out;
}

// Takes over the caller's reference; copies of an EcKey share the one EVP_PKEY, freed with the
// last of them.
EcKey::EcKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

EcKey EcKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("keygen");
  return EcKey(key);
}

std::optional<EcKey> EcKey::fromPublic(ByteView x, ByteView y) {
  if (x.size() != 32 || y.size() != 32) return std::nullopt;
  // An uncompressed point is the byte 0x04, then x, then y: 1 + 32 + 32 = 65 bytes.
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    fail("param build");
  }
  // The builder holds pointers to the pushed data until this call copies it, so point must still
  // be alive here.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::nullopt;
  }
  // fromdata does not check the point; a key agreement with it would fail later.
  EcKey result(key);
  // result already owns key, so the early return below frees it.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  return result;
}

Bytes EcKey::coordinate(const char* name) const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), name, &raw) != 1) fail("coordinate");
  Owned<BIGNUM> bn(raw);
  Bytes out(32);
  // Pads on the left with zeros: a coordinate that fits in 31 bytes still fills 32, the exact size
  // fromPublic demands.
  if (BN_bn2binpad(bn.get(), out.data(), 32) != 32) fail("coordinate length");
  return out;
}

Bytes EcKey::x() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes EcKey::y() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_Y); }

std::optional<Bytes> EcKey::sharedX(const EcKey& peer) const {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  // The first derive, with no buffer, asks for the size; the second writes the raw coordinate,
  // with no hash applied. Without a private half in this key the result is nullopt.
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

Bytes EcKey::signES256(ByteView data) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    fail("sign init");
  }
  // The size asked for first is an upper bound, as a DER signature varies in length with its two
  // integers; the second call sets the real length and the resize drops the rest.
  Bytes out(length);
  if (EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) fail("sign");
  out.resize(length);
  return out;
}

}  // namespace softkey
