#include "FidoKit/PINRule.hpp"

#include <algorithm>

#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/PINNormalForm.hpp"

namespace kavri::PINRule {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `in`, or
// none. Overlong forms, surrogates and code points above U+10FFFF are not
// well formed.
std::optional<std::size_t> sequenceLength(std::span<const std::uint8_t> in) {
  const std::uint8_t b0 = in[0];
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (in.size() < length || in[1] < low || in[1] > high) return std::nullopt;
  for (std::size_t i = 2; i < length; ++i) {
    if (in[i] < 0x80 || in[i] > 0xBF) return std::nullopt;
  }
  return length;
}

// ED A0..BF 80..BF: a surrogate code unit written out as if it were a code
// point, which is how a lone one leaves UTF-16 text unharmed.
bool encodedSurrogate(std::span<const std::uint8_t> in) {
  return in.size() >= 3 && in[0] == 0xED && in[1] >= 0xA0 && in[1] <= 0xBF && in[2] >= 0x80 && in[2] <= 0xBF;
}

std::size_t codePoints(std::span<const std::uint8_t> utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](std::uint8_t b) { return (b & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<Fault> check(std::span<const std::uint8_t> utf8, int minimum) {
  std::optional<Fault> malformed;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto rest = utf8.subspan(i);
    if (rest[0] == 0) return Fault::containsNUL;
    if (encodedSurrogate(rest)) {
      if (!malformed) malformed = Fault::unpairedSurrogate;
      i += 3;
      continue;
    }
    const auto length = sequenceLength(rest);
    if (!length) {
      malformed = malformed.value_or(Fault::notText);
      ++i;
      continue;
    }
    i += *length;
  }
  if (malformed) return malformed;
  const std::size_t least = static_cast<std::size_t>(std::max(minimum, minimumCodePoints));
  if (utf8.empty()) return Fault::tooShort;
  const SecureBytes composed = composedPIN(SecureBytes(utf8));
  const WipeOnExit wipe{composed};
  if (codePoints(composed.bytes()) < least) return Fault::tooShort;
  if (composed.size() > maximumBytes) return Fault::tooLong;
  return std::nullopt;
}

}  // namespace kavri::PINRule
