/*
 * Wraps an image key under a passphrase and unwraps it again. sealToken fills in the header, draws
 * salt and nonce, derives a wrapping key with scrypt and encrypts the image key under it with
 * AES-256-GCM. openToken checks the format and the parameters, derives the same key from the
 * stored salt and decrypts. Token bytes it cannot use end in a DiskImageError, while bad arguments
 * to sealToken and cipher setup failures go to fatalError.
 */
#include "DiskImageCore/bundle/Token.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::diskimage {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'V', 'R', 'T', 'O', 'K', 'E', 'N'};
constexpr std::size_t kSaltOffset = 26, kSaltLength = 32;
constexpr std::size_t kNonceOffset = 58, kNonceLength = 12;
constexpr std::size_t kCipherOffset = 70, kTagLength = 16;
constexpr std::size_t kTokenLength = kCipherOffset + kImageKeyLength + kTagLength;
// Everything before the nonce. The nonce needs no cover of its own, since a changed one makes the
// tag fail anyway.
constexpr std::size_t kAuthenticatedLength = kNonceOffset;
constexpr std::size_t kKekLength = 32;

// Fills from the last byte backwards, so 4096 in 4 bytes becomes 00 00 10 00.
void putBigEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint64_t getBigEndian(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// The memory limit passed to EVP_PBE_scrypt, which fails when it needs more: 128 * r * (N + p + 2)
// bytes plus 1 MiB of slack. The defaults give 1024 * 32771 + 1048576 = 34606080.
std::uint64_t scryptMemory(const KdfParameters& kdf) {
  return std::uint64_t{128} * kdf.r * ((std::uint64_t{1} << kdf.log2N) + kdf.p + 2) + (1u << 20);
}

bool validKdf(const KdfParameters& kdf) {
  // These ranges come first so that the shifts by log2N below stay within 64 bits. Under the
  // memory cap that follows, log2N = 22 passes only with r up to 2, as 128 * 2 * 2^22 is exactly
  // 2^30.
  if (kdf.log2N < 10 || kdf.log2N > 22 || kdf.r < 1 || kdf.r > 32 || kdf.p < 1 || kdf.p > 16) return false;
  // Cap the memory a crafted token can make us spend at 1 GiB.
  if ((std::uint64_t{128} * kdf.r << kdf.log2N) > (std::uint64_t{1} << 30)) return false;
  // OpenSSL has limits of its own (N below 2^(16 r), among others): asked
  // without a key to derive, it only checks the parameters.
  return EVP_PBE_scrypt(nullptr, 0, nullptr, 0, std::uint64_t{1} << kdf.log2N, kdf.r, kdf.p, scryptMemory(kdf), nullptr,
                        0) == 1;
}

// Used when sealing; openToken tests the same two conditions apart, to give each its own message.
bool validParameters(std::uint32_t unitSize, const KdfParameters& kdf) {
  return (unitSize == 512 || unitSize == 4096) && validKdf(kdf);
}

// The same passphrase, salt and parameters give the same key, which is how openToken gets back the
// one sealToken used.
SecureBytes deriveKek(const SecureBytes& passphrase, std::span<const std::uint8_t> salt, const KdfParameters& kdf) {
  SecureBytes kek(static_cast<std::ptrdiff_t>(kKekLength));
  const auto pass = passphrase.bytes();
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(pass.data()), pass.size(), salt.data(), salt.size(),
                     std::uint64_t{1} << kdf.log2N, kdf.r, kdf.p, scryptMemory(kdf), kek.mutableBytes().data(),
                     kek.size()) != 1)
    throw DiskImageError(ErrorKind::failed, "key derivation failed");
  return kek;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// AES-256-GCM over exactly one image key; false when the tag does not match.
bool gcm(bool encrypt, const SecureBytes& kek, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
         const std::uint8_t* in, std::uint8_t* out, std::uint8_t* tag) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) fatalError("Token: out of memory");
  int length = 0;
  const auto* key = kek.bytes().data();
  // The order matters to GCM: nonce length before the nonce, additional data before the image key.
  // The update with a null output is the one that takes the additional data.
  bool ok = EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) == 1 &&
            EVP_CipherInit_ex(context.get(), nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(context.get(), out, &length, in, static_cast<int>(kImageKeyLength)) == 1;
  if (!ok) fatalError("Token: AES-GCM setup failed");
  // Decryption needs the expected tag before the final call, which compares it; sealing can fetch
  // its tag only after that call.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) != 1)
    fatalError("Token: AES-GCM tag setup failed");
  const bool finished = EVP_CipherFinal_ex(context.get(), out + length, &length) == 1;
  if (encrypt && (!finished || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag) != 1))
    fatalError("Token: AES-GCM seal failed");
  // When decrypting, out has already been written by now, so on false the caller must discard it.
  return finished;
}

}  // namespace

std::vector<std::uint8_t> sealToken(const SecureBytes& imageKey, std::uint32_t unitSize, const SecureBytes& passphrase,
                                    const KdfParameters& kdf) {
  if (imageKey.size() != kImageKeyLength || !validParameters(unitSize, kdf))
    fatalError("sealToken: image key or parameters out of range");
  std::vector<std::uint8_t> token(kTokenLength, 0);
  std::memcpy(token.data(), kMagic.data(), kMagic.size());
  putBigEndian(&token[8], 1, 2);
  putBigEndian(&token[10], 1, 2);
  putBigEndian(&token[12], unitSize, 4);
  token[16] = 1;
  token[17] = kdf.log2N;
  putBigEndian(&token[18], kdf.r, 4);
  putBigEndian(&token[22], kdf.p, 4);
  // The salt must be in place before the header is authenticated below, as it is part of those 58
  // bytes. Fresh values make two tokens for the same key and passphrase differ.
  Randomness::fill(std::span(token).subspan(kSaltOffset, kSaltLength));
  Randomness::fill(std::span(token).subspan(kNonceOffset, kNonceLength));

  const auto kek = deriveKek(passphrase, std::span(token).subspan(kSaltOffset, kSaltLength), kdf);
  // The result is not looked at because gcm passes a failed seal to fatalError itself.
  gcm(true, kek, &token[kNonceOffset], std::span(token).first(kAuthenticatedLength), imageKey.bytes().data(),
      &token[kCipherOffset], &token[kCipherOffset + kImageKeyLength]);
  return token;
}

ImageKey openToken(std::span<const std::uint8_t> token, const SecureBytes& passphrase) {
  // The exact length is settled first, so the fixed offsets below stay inside the token.
  if (token.size() != kTokenLength || std::memcmp(token.data(), kMagic.data(), kMagic.size()) != 0)
    throw DiskImageError(ErrorKind::invalidImage, "the image token is not in a known format");
  if (getBigEndian(&token[8], 2) != 1 || getBigEndian(&token[10], 2) != 1 || token[16] != 1)
    throw DiskImageError(ErrorKind::invalidImage, "the image token names an unknown format, cipher or key derivation");
  const auto unitSize = static_cast<std::uint32_t>(getBigEndian(&token[12], 4));
  const KdfParameters kdf{token[17], static_cast<std::uint32_t>(getBigEndian(&token[18], 4)),
                          static_cast<std::uint32_t>(getBigEndian(&token[22], 4))};
  if (unitSize != 512 && unitSize != 4096)
    throw DiskImageError(ErrorKind::invalidImage,
                         "the image token names an encryption unit of " + std::to_string(unitSize) + " bytes (512 or 4096 expected)");
  // Must precede deriveKek: the tag can confirm the parameters only after the derivation has spent
  // the memory and time they ask for.
  if (!validKdf(kdf))
    throw DiskImageError(ErrorKind::invalidImage, "the image token's key-derivation parameters cannot be used (scrypt N=2^" +
                                                      std::to_string(kdf.log2N) + ", r=" + std::to_string(kdf.r) +
                                                      ", p=" + std::to_string(kdf.p) + ")");

  const auto kek = deriveKek(passphrase, token.subspan(kSaltOffset, kSaltLength), kdf);
  SecureBytes key(static_cast<std::ptrdiff_t>(kImageKeyLength));
  std::array<std::uint8_t, kTagLength> tag;
  // Copied because gcm takes a writable tag pointer and the token is read-only.
  std::memcpy(tag.data(), &token[kCipherOffset + kImageKeyLength], kTagLength);
  // A wrong passphrase and altered token bytes look the same here: either makes the tag fail.
  if (!gcm(false, kek, &token[kNonceOffset], token.first(kAuthenticatedLength), &token[kCipherOffset],
           key.mutableBytes().data(), tag.data()))
    throw DiskImageError(ErrorKind::authentication, ToolContract::words::authenticationError);
  return ImageKey{key, unitSize};
}

}  // namespace kavri::diskimage
