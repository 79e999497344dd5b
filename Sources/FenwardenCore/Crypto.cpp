/*
 * Derives keys, seals and opens byte strings and hashes data through OpenSSL's EVP interface. The
 * algorithm objects are fetched once and shared, while each derivation, seal or open makes its own
 * context. What gcmSeal returns is what gcmOpen takes apart, given the same key and additional
 * data. Failures go two ways: bad arguments and failing derivations or hashes end in fatalError,
 * while a cipher call that fails clears OpenSSL's error queue and throws.
 */
#include "FenwardenCore/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <climits>

#include "FenwardenCore/CryptoOpenSSL.hpp"
#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::Crypto {

namespace {

// Fetched once: an implicit fetch on every call would cost a lookup in the
// provider tables each time.
EVP_KDF* hkdfAlgorithm() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is not freed, so the pointer stays valid until the process ends.
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (k == nullptr) fatalError("HKDF is not available in libcrypto");
    return k;
  }();
  return kdf;
}

EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) fatalError("AES-256-GCM is not available in libcrypto");
    return c;
  }();
  return cipher;
}

void requireKey(const SecureBytes& key) {
  if (key.size() != keyLength) fatalError("AES-256-GCM key must be 32 bytes");
}

// OpenSSL's update calls take int lengths; nothing here comes near that.
int intLength(std::size_t n) {
  // Tested before the cast, because a larger size would not survive the conversion to int and
  // could turn negative.
  if (n > static_cast<std::size_t>(INT_MAX)) fatalError("buffer too large for the cipher");
  return static_cast<int>(n);
}

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  // OSSL_PARAM wants a mutable pointer but only reads derivation inputs.
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

SecureBytes hkdfSHA256(const SecureBytes& ikm, std::span<const std::uint8_t> salt, std::string_view info,
                       std::size_t outputLength) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so it can produce at
  // most 255 of them, 8160 bytes.
  if (outputLength == 0 || outputLength > 255 * 32) fatalError("HKDF output length out of range");
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) fatalError("HKDF context allocation failed");

  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Salt and info are optional, and n
  // advances only for entries present, so the marker directly follows the last one. The entries
  // hold pointers, so the inputs must stay alive until the derivation has run.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm.bytes());
  // Left out, the salt is HashLen zero bytes, which is RFC 5869's default.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, utf8(info));
  params[n] = OSSL_PARAM_construct_end();

  SecureBytes out(static_cast<std::ptrdiff_t>(outputLength));
  if (EVP_KDF_derive(ctx.get(), out.mutableBytes().data(), outputLength, params) != 1) {
    fatalError("HKDF-SHA256 derivation failed");
  }
  return out;
}

GCMBox gcmSeal(const SecureBytes& key, const SecureBytes& plaintext, std::span<const std::uint8_t> aad) {
  requireKey(key);
  GCMBox box;
  // GCM loses both secrecy and authenticity if a nonce repeats under one key, hence a new one for
  // each seal.
  box.nonce = Randomness::bytes(nonceLength);
  box.ciphertextAndTag.resize(plaintext.size() + tagLength);

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  int finalLen = 0;
  // The order is fixed by GCM: additional data first (a null output marks it as such), then the
  // plaintext, then the final call, and only then can the tag be read. For 100 bytes of plaintext
  // the buffer has 116, and the tag goes in at offset 100.
  const bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.bytes().data(), box.nonce.data(), nullptr) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &outLen, aad.data(), intLength(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), box.ciphertextAndTag.data(), &outLen, plaintext.bytes().data(),
                        intLength(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), box.ciphertextAndTag.data() + outLen, &finalLen) == 1 &&
      static_cast<std::size_t>(outLen + finalLen) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                          box.ciphertextAndTag.data() + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    throw CipherFailure("AES-256-GCM seal failed");
  }
  return box;
}

SecureBytes gcmOpen(const SecureBytes& key, const GCMBox& box, std::span<const std::uint8_t> aad) {
  requireKey(key);
  // Only 12-byte nonces are ever written; any other length is refused rather
  // than fed to GCM's long-IV path. An empty plaintext is never sealed either.
  if (box.ciphertextAndTag.size() <= tagLength || box.nonce.size() != nonceLength) {
    throw FenwardenError::unwrapFailed();
  }
  const std::size_t ctLen = box.ciphertextAndTag.size() - tagLength;
  SecureBytes plaintext(static_cast<std::ptrdiff_t>(ctLen));
  // The tag control takes a mutable buffer; hand it a copy.
  std::array<std::uint8_t, tagLength> tag{};
  std::copy(box.ciphertextAndTag.end() - tagLength, box.ciphertextAndTag.end(), tag.begin());

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  int finalLen = 0;
  // The expected tag must be set before the final call, which does the comparison. The update has
  // already written plaintext by then, so nothing in the buffer may be used until the whole chain
  // has succeeded.
  const bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.bytes().data(), box.nonce.data(), nullptr) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &outLen, aad.data(), intLength(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), plaintext.mutableBytes().data(), &outLen, box.ciphertextAndTag.data(),
                        intLength(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plaintext.mutableBytes().data() + outLen, &finalLen) == 1 &&
      static_cast<std::size_t>(outLen + finalLen) == ctLen;
  if (!ok) {
    // The buffer may hold unauthenticated plaintext. Wrong key, wrong additional data and changed
    // bytes all end in the same error, so a caller cannot tell them apart.
    plaintext.zeroize();
    ERR_clear_error();
    throw FenwardenError::unwrapFailed();
  }
  return plaintext;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    fatalError("SHA-256 failed");
  }
  return out;
}

}  // namespace kavri::Crypto
