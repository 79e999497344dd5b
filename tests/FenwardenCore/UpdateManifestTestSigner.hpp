// A throw-away EC signing key made at run time, so that tests and the fuzzer
// can sign manifests without any private key ever being committed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "FenwardenCore/Base64URL.hpp"

namespace kavri::testing {

inline std::string standardBase64(std::span<const std::uint8_t> bytes) {
  std::string text = Base64URL::encode(bytes);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  return text;
}

class TestSigner {
 public:
  // curve: "P-256" for a key the manifest check accepts; others for keys it must skip.
  explicit TestSigner(const char* curve = "P-256")
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EC key generation failed");
  }

  std::string publicKey() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) throw std::runtime_error("public key export failed");
    std::string text = standardBase64({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    return text;
  }

  std::vector<std::uint8_t> signDER(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    static const std::uint8_t nothing = 0;
    const std::uint8_t* data = message.empty() ? &nothing : message.data();
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, message.size()) != 1)
      throw std::runtime_error("signing failed");
    sig.resize(len);
    return sig;
  }

  std::string sign(std::span<const std::uint8_t> message) const { return standardBase64(signDER(message)); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace kavri::testing
