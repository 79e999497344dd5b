// System random bytes (OpenSSL's DRBG, seeded from getrandom). A failing source
// is fatal: no caller may fall back to weaker randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavri::Randomness {

// count 0 returns an empty list without asking the source; negative is fatal.
std::vector<std::uint8_t> bytes(std::ptrdiff_t count);
// Fills the whole view; an empty view is left alone.
void fill(std::span<std::uint8_t> view);

// A new random (version 4) UUID as text: lower case for drive ids, upper case
// for the names of wrapper and placeholder images.
std::string uuid(bool upperCase = false);

}  // namespace kavri::Randomness
