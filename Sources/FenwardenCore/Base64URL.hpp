// Unpadded base64url: the one text form of byte values in drive headers and of
// the disk-image passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {
class SecureBytes;

namespace Base64URL {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(const SecureBytes& bytes);
// Strict: anything outside the alphabet (white space included) is absent.
// Padding and the standard "+" "/" alphabet are accepted too.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace Base64URL
}  // namespace kavri
