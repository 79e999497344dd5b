// The one rule every PIN meets, wherever it is typed or sent: the set-PIN
// steps, the PIN prompt, a decoy password (typed at that prompt) and the
// key layer itself. CTAP 2.1 counts a PIN's minimum in Unicode code points
// and its maximum in UTF-8 bytes, both in normal form C; a key takes the PIN
// as a C string, so a NUL would cut it short, and text with an unpaired
// surrogate has no UTF-8 form at all. Checking once, the same way at every
// layer, means no PIN is set on a key that the app would then never send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavri::PINRule {

inline constexpr int minimumCodePoints = 4;
inline constexpr std::size_t maximumBytes = 63;

enum class Fault {
  containsNUL,
  unpairedSurrogate,  // a UTF-16 surrogate on its own, in its three-byte form
  notText,            // any other byte sequence that is not UTF-8
  tooShort,
  tooLong,
};

// What is wrong with a PIN given as UTF-8 bytes, or nothing. `minimum` is a
// key's own minimum length; below minimumCodePoints counts as that. Lengths
// are measured in normal form C, the form in which the PIN is sent. Copies
// made to measure it are in locked memory and wiped.
std::optional<Fault> check(std::span<const std::uint8_t> utf8, int minimum = minimumCodePoints);

}  // namespace kavri::PINRule
