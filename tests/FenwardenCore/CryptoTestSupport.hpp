// Byte helpers shared by the tests of the key hierarchy, the recovery phrase,
// the decoy control block and the update manifest.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::testing {

// Reads two digits per byte, high half first, in either case: "1f" gives 1 * 16 + 15 = 31. Another
// character in a pair throws std::invalid_argument, and empty text gives no bytes.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// Writes lower-case digits, so expected strings compared with the result must be lower case too.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

inline SecureBytes secretOf(std::vector<std::uint8_t> bytes) { return SecureBytes(bytes); }
// Gives n equal bytes, for tests where the length matters more than the content.
inline SecureBytes filled(std::size_t n, std::uint8_t value) {
  return SecureBytes(std::vector<std::uint8_t>(n, value));
}

// Copies the bytes unchanged into an ordinary string, without checking that they are valid text.
inline std::string textOf(const SecureBytes& s) { return {s.bytes().begin(), s.bytes().end()}; }

}  // namespace kavri::testing
