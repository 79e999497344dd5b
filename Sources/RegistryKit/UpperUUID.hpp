// A new random (version 4) UUID in its upper-case text form: the names of the
// placeholder image and of the decoy's temporary image.
#pragma once

#include <cstdio>
#include <string>

#include "FenwardenCore/Randomness.hpp"

namespace kavri {

inline std::string newUpperUUID() {
  auto b = Randomness::bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace kavri
