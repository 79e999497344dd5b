// The detached signature of an update manifest: DER ECDSA over P-256 with
// SHA-256, given as standard base64, checked against SubjectPublicKeyInfo keys.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/CryptoOpenSSL.hpp"
#include "FenwardenCore/UpdateManifestChecks.hpp"

namespace kavri::detail {

namespace {

// What a lenient text reader calls white space and line breaks: the ASCII
// controls TAB to CR, NEL, and the Unicode space and separator characters.
constexpr std::array<std::string_view, 25> kBlanks = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Goes over the table again until a whole pass removes nothing, because taking off one blank can
// expose another that stands earlier in the table. With "\n AAAA" the first pass removes the line
// break, and the second the space. The result is a view into the caller's text.
std::string_view trimBlanks(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view blank : kBlanks) {
      if (text.starts_with(blank)) {
        text.remove_prefix(blank.size());
        changed = true;
      }
      if (text.ends_with(blank)) {
        text.remove_suffix(blank.size());
        changed = true;
      }
    }
  }
  return text;
}

// Checks the form only, not who signed. d2i_ECDSA_SIG moves p past what it read, so p must end at
// the end of the buffer; bytes left over after the signature make it fail.
bool isDEREcdsaSignature(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = sig != nullptr && p == der.data() + der.size();
  ECDSA_SIG_free(sig);
  return whole;
}

// Null for a text that cannot serve as a key: bad base64, no bytes, bytes left over after the key,
// a key type other than EC, or another curve. The caller then goes on to the next key.
ossl::Pkey p256Key(std::string_view base64) {
  const auto der = decodeStandardBase64(base64);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size() || EVP_PKEY_is_a(key.get(), "EC") != 1) return nullptr;
  char group[64] = {};
  std::size_t groupLength = 0;
  // An EC key may lie on another curve, such as P-384, so the group name must also match OpenSSL's
  // short name for P-256.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return nullptr;
  }
  return key;
}

bool verifies(EVP_PKEY* key, std::span<const std::uint8_t> message, const std::vector<std::uint8_t>& signature) {
  static const std::uint8_t kNothing = 0;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Both calls must return exactly 1, since OpenSSL may report errors with negative values, which
  // would count as true. An empty span can hold a null pointer, so kNothing lends an address to go
  // with the length 0.
  return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &kNothing : message.data(),
                          message.size()) == 1;
}

}  // namespace

// Both tests come before the decoder, because "-" and "_" belong to the URL alphabet. An empty
// text passes them, which is why the callers also check for an empty result.
std::optional<std::vector<std::uint8_t>> decodeStandardBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
  return Base64URL::decode(text);
}

bool manifestSignatureVerifies(std::span<const std::uint8_t> manifest, std::string_view signature,
                               const std::vector<std::string>& publicKeys) {
  const auto der = decodeStandardBase64(trimBlanks(signature));
  bool good = false;
  // The form is checked once, before a key is decoded. One matching key is enough, and an empty
  // key list leaves the result false.
  if (der && !der->empty() && isDEREcdsaSignature(*der)) {
    for (const std::string& text : publicKeys) {
      const ossl::Pkey key = p256Key(text);
      if (key && verifies(key.get(), manifest, *der)) {
        good = true;
        break;
      }
    }
  }
  // Failed parses and verifications leave entries on the thread's error queue.
  ERR_clear_error();
  return good;
}

}  // namespace kavri::detail
