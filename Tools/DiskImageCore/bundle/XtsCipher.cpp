/*
 * Encrypts and decrypts runs of equal units with AES-256-XTS through OpenSSL. The constructor
 * expands the key into two contexts, one for each direction; encrypt and decrypt hand theirs to
 * run, which sets a new tweak for each unit and leaves the key as it is. Decryption first asks
 * isAllZero whether a unit is a hole. Errors from OpenSSL end in fatalError, so callers get no
 * status to check.
 */
#include "DiskImageCore/bundle/XtsCipher.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/Fatal.hpp"

namespace kavri::diskimage {

namespace {
const EVP_CIPHER* xtsCipher() {
  // Fetched once: an implicit fetch on every initialisation costs a lookup.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
  if (cipher == nullptr) fatalError("XtsCipher: AES-256-XTS unavailable");
  return cipher;
}
}  // namespace

XtsCipher::XtsCipher(const SecureBytes& key, std::uint32_t unitSize) : unitSize_(unitSize) {
  // EVP_EncryptInit_ex takes a bare pointer and no length, so a short key has to be stopped here.
  if (key.size() != kImageKeyLength || (unitSize != 512 && unitSize != 4096)) fatalError("XtsCipher: bad key or unit size");
  encryptor_ = EVP_CIPHER_CTX_new();
  decryptor_ = EVP_CIPHER_CTX_new();
  if (encryptor_ == nullptr || decryptor_ == nullptr) fatalError("XtsCipher: out of memory");
  const auto* bytes = key.bytes().data();
  if (EVP_EncryptInit_ex(encryptor_, xtsCipher(), nullptr, bytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(decryptor_, xtsCipher(), nullptr, bytes, nullptr) != 1)
    fatalError("XtsCipher: key setup failed");
}

XtsCipher::~XtsCipher() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(encryptor_);
  EVP_CIPHER_CTX_free(decryptor_);
}

void XtsCipher::wipe() noexcept {
  // A reset also drops the cipher and the key, so a later run on this context fails.
  EVP_CIPHER_CTX_reset(encryptor_);
  EVP_CIPHER_CTX_reset(decryptor_);
}

void XtsCipher::encrypt(std::uint64_t firstUnit, const std::uint8_t* in, std::uint8_t* out, std::size_t units) {
  run(encryptor_, true, firstUnit, in, out, units);
}

void XtsCipher::decrypt(std::uint64_t firstUnit, const std::uint8_t* in, std::uint8_t* out, std::size_t units) {
  run(decryptor_, false, firstUnit, in, out, units);
}

void XtsCipher::run(evp_cipher_ctx_st* context, bool encrypt, std::uint64_t firstUnit, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t units) {
  std::uint8_t tweak[16] = {};
  for (std::size_t i = 0; i < units; ++i) {
    const std::size_t at = i * unitSize_;
    // Only decryption looks for holes: a plaintext unit of zeros is encrypted like any other.
    if (!encrypt && isAllZero(in + at, unitSize_)) {
      std::memset(out + at, 0, unitSize_);
      continue;
    }
    // Unit 258 (0x102) gives tweak[0] = 2 and tweak[1] = 1; bytes 8 to 15 stay zero.
    std::uint64_t unit = firstUnit + i;
    for (int b = 0; b < 8; ++b, unit >>= 8) tweak[b] = static_cast<std::uint8_t>(unit & 0xFF);
    int length = 0;
    // Null cipher and key keep what the constructor set. XTS needs the whole unit in one update,
    // since the tweak advances from its start.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, tweak, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(context, out + at, &length, in + at, static_cast<int>(unitSize_)) != 1)
      fatalError("XtsCipher: cipher failed");
  }
}

bool isAllZero(const std::uint8_t* data, std::size_t length) noexcept {
  // Ciphertext almost never starts with zeros, so the first word decides.
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word != 0) return false;
  }
  // Takes the last length % 8 bytes; an empty range counts as zero.
  for (; i < length; ++i)
    if (data[i] != 0) return false;
  return true;
}

}  // namespace kavri::diskimage
