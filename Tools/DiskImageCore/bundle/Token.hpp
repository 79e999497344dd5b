// The token file of a bundle: the image key, wrapped under a key derived from
// the passphrase. It carries every encryption fact of the image (cipher,
// encryption-unit size, key-derivation parameters and salt), because a
// wrapper bundle carries nothing else of its image but Info.plist.
//
// Layout (integers big-endian), 150 bytes:
//   0  8  magic "KVRTOKEN"
//   8  2  format version, 1
//  10  2  cipher, 1 = AES-256-XTS with the unit number as tweak
//  12  4  encryption-unit size in bytes (512 or 4096)
//  16  1  key derivation, 1 = scrypt
//  17  1  scrypt log2(N)
//  18  4  scrypt r
//  22  4  scrypt p
//  26 32  salt
//  58 12  AES-256-GCM nonce
//  70 80  wrapped 64-byte image key, then the 16-byte tag
// Bytes 0..57 are the additional authenticated data, so no parameter can be
// changed without the passphrase.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

inline constexpr std::size_t kImageKeyLength = 64;
inline constexpr std::uint32_t kDefaultUnitSize = 4096;

struct KdfParameters {
  // About 0.1 s and 32 MiB on a current machine: paid once per attach.
  std::uint8_t log2N = 15;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// For a passphrase made of random bytes (a key, not something a person
// typed): it cannot be guessed any faster than the image key itself, so
// stretching it buys nothing and costs every attach. N = 2^10 is the least
// every reader of the token accepts; about 1 MiB and a few milliseconds.
inline constexpr KdfParameters kRandomPassphraseKdf{10, 8, 1};

struct ImageKey {
  SecureBytes key;  // 64 bytes: the two AES-256 keys of XTS
  std::uint32_t unitSize;
};

std::vector<std::uint8_t> sealToken(const SecureBytes& imageKey, std::uint32_t unitSize, const SecureBytes& passphrase,
                                    const KdfParameters& kdf = {});

// Throws authentication when the passphrase does not open the token, and
// invalidImage when the bytes are not a token this tool can read.
ImageKey openToken(std::span<const std::uint8_t> token, const SecureBytes& passphrase);

}  // namespace kavri::diskimage
