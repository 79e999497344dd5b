// A Header as the bytes of "header.json" and back: the one encoding shared by
// the header files on disk and the keychain copy of each header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "FenwardenCore/Header.hpp"

namespace kavri::HeaderBytes {

// The header's JSON text as UTF-8 bytes. Throws JSONError only for a number
// that is not finite or a text that is not UTF-8, which no read produces.
std::vector<std::uint8_t> serialize(const Header& header);

// Throws FenwardenError only: unsupportedHeaderVersion for a newer version,
// headerCorrupt(false) for everything else that is not a readable header.
Header deserialize(std::span<const std::uint8_t> bytes);

}  // namespace kavri::HeaderBytes
