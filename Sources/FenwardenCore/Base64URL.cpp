/*
 * Packs bytes into unpadded base64url text and unpacks them again. Encoding treats three bytes as
 * one 24-bit group and emits four letters, with a shorter tail for one or two bytes left over.
 * Decoding looks each character up in a table built at compile time from the same alphabet and
 * shifts the values through a small accumulator.
 */
#include "FenwardenCore/Base64URL.hpp"

#include <array>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::Base64URL {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a character outside the alphabet; left at zero, it would decode as "A".
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  t[static_cast<unsigned char>('+')] = 62;
  t[static_cast<unsigned char>('/')] = 63;
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte needs two letters: 0x41 becomes 0x410000, whose top two groups are 16 and 16, giving
  // "QQ".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string encode(const SecureBytes& bytes) { return encode(bytes.bytes()); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // The text is first padded to a whole number of quanta, as standard base64
  // wants it; "=" may then only stand in the last one or two places.
  const std::size_t padded = (text.size() + 3) / 4 * 4;
  // Counts the places missing from the last quantum, to which the loop adds each written "=".
  // "QQ", "QQ=" and "QQ==" all reach 2, while a lone "Q" reaches 3 and is refused.
  std::size_t pad = padded - text.size();
  std::size_t len = text.size();
  while (len > 0 && text[len - 1] == '=') {
    --len;
    ++pad;
  }
  if (pad > 2) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // At most six bits wait for the next character, so masking to 24 loses nothing still needed.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace kavri::Base64URL
