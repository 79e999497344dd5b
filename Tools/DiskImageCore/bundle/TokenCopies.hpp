// The key token kept twice in a bundle, so that one damaged byte neither
// locks the user out nor passes for a wrong passphrase: "token" as it always
// was, and "token-copy", the same bytes followed by their SHA-256. The
// checksum needs no key: it tells a token that is damaged from one that the
// passphrase does not open. Bundles made before the copy gain it at their
// next attach for writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

std::vector<std::uint8_t> encodeTokenCopy(std::span<const std::uint8_t> token);
// The token a copy file holds; absent when its checksum does not match.
std::optional<std::vector<std::uint8_t>> decodeTokenCopy(std::span<const std::uint8_t> copy);

// The two files as read; absent where a file is missing.
struct StoredToken {
  std::optional<std::vector<std::uint8_t>> token;
  std::optional<std::vector<std::uint8_t>> copy;
};

struct OpenedToken {
  ImageKey key;
  std::vector<std::uint8_t> sound;  // the token bytes that opened
  bool tokenDamaged = false;        // the token file is to be written again
  bool copyNeeded = false;          // the copy file is missing or damaged
};

// Opens whichever token is sound. Throws authentication only where the
// token is known sound (or, in a bundle without a copy, cannot be told
// from a damaged one), fileSystemDamaged where both files are damaged, and
// invalidImage where there is no token at all.
OpenedToken openStoredToken(const StoredToken& stored, const SecureBytes& passphrase);

// Reads the bundle's token files and opens them; with mend, writes again
// what is damaged or missing (a failure to write leaves the bundle as it
// was and the attach goes on).
OpenedToken openBundleToken(const BundlePaths& bundle, const SecureBytes& passphrase, bool mend);

// Writes both files of a new bundle.
void writeBundleToken(const BundlePaths& bundle, std::span<const std::uint8_t> token);

}  // namespace kavri::diskimage
