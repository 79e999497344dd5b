/*
 * Fills buffers from OpenSSL's random source and builds byte lists and UUID text on top of that
 * one fill.
 */
#include "FenwardenCore/Randomness.hpp"

#include <openssl/rand.h>

#include <climits>

#include "FenwardenCore/Fatal.hpp"

namespace kavri::Randomness {

void fill(std::span<std::uint8_t> view) {
  std::size_t done = 0;
  while (done < view.size()) {
    // RAND_bytes takes an int length, so a view larger than INT_MAX is filled in several calls.
    const std::size_t chunk = std::min<std::size_t>(view.size() - done, INT_MAX);
    if (RAND_bytes(view.data() + done, static_cast<int>(chunk)) != 1) fatalError("random source failed");
    done += chunk;
  }
}

std::vector<std::uint8_t> bytes(std::ptrdiff_t count) {
  if (count < 0) fatalError("Randomness.bytes: negative count");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  fill(out);
  return out;
}

std::string uuid(bool upperCase) {
  auto b = bytes(16);
  // Sets the version in the high four bits and keeps the low four random: 0xAB becomes 0x4B. The
  // next line sets the top two bits of byte 8 to 10, the variant.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 15]);
  }
  return text;
}

}  // namespace kavri::Randomness
