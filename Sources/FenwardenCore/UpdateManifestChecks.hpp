// The steps of the manifest check that stand on their own: the signature
// check, the URL reader and strict standard base64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::detail {

// Standard base64 (RFC 4648 section 4) with its padding: the length must be a
// multiple of 4 and only "+" and "/" stand beside the letters and digits.
std::optional<std::vector<std::uint8_t>> decodeStandardBase64(std::string_view text);

// True when the signature text (white space around it allowed) is a DER ECDSA
// signature that one of the keys verifies over the manifest bytes.
bool manifestSignatureVerifies(std::span<const std::uint8_t> manifest, std::string_view signature,
                               const std::vector<std::string>& publicKeys);

// The parts of an RFC 3986 URI that the download rules look at. Percent
// escapes are kept as written.
struct URLParts {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string host;
  std::optional<std::uint32_t> port;  // absent when missing or empty
  std::string path;
};

// None when the text is not an RFC 3986 URI (absolute, ASCII only, every
// character allowed where it stands, every "%" followed by two hex digits).
std::optional<URLParts> parseURL(std::string_view text);

}  // namespace kavri::detail
