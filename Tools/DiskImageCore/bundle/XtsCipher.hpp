// AES-256-XTS over encryption units of the virtual disk, each unit's number
// (little-endian) being its tweak. A unit whose ciphertext is all zeros is a
// hole (never written, or discarded) and reads as zeros.
//
// One object per thread: the OpenSSL contexts inside keep state per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FenwardenCore/SecureBytes.hpp"

struct evp_cipher_ctx_st;

namespace kavri::diskimage {

class XtsCipher {
 public:
  XtsCipher(const SecureBytes& key, std::uint32_t unitSize);
  ~XtsCipher();
  XtsCipher(const XtsCipher&) = delete;
  XtsCipher& operator=(const XtsCipher&) = delete;

  std::uint32_t unitSize() const noexcept { return unitSize_; }

  // in and out may be the same buffer; both hold units * unitSize bytes.
  void encrypt(std::uint64_t firstUnit, const std::uint8_t* in, std::uint8_t* out, std::size_t units);
  void decrypt(std::uint64_t firstUnit, const std::uint8_t* in, std::uint8_t* out, std::size_t units);
  // Cleanses the expanded key; the object may not be used after.
  void wipe() noexcept;

 private:
  void run(evp_cipher_ctx_st* context, bool encrypt, std::uint64_t firstUnit, const std::uint8_t* in,
           std::uint8_t* out, std::size_t units);
  std::uint32_t unitSize_;
  evp_cipher_ctx_st* encryptor_ = nullptr;
  evp_cipher_ctx_st* decryptor_ = nullptr;
};

// True when every byte of the range is zero.
bool isAllZero(const std::uint8_t* data, std::size_t length) noexcept;

}  // namespace kavri::diskimage
