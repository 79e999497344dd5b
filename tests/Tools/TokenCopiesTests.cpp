// The key token's two copies: a damaged byte in either is told from a wrong
// passphrase by the copy's checksum, and the sound one opens the image.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/TokenCopies.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

// N = 2^10 with r = 8 takes 128 * 1024 * 8 bytes, 1 MiB, for each derivation, which keeps the many
// openings below quick.
const KdfParameters kFast{10, 8, 1};
const char* const kRight = "right words";

using Bytes = std::vector<std::uint8_t>;

// Works on its own copy, so the caller's bytes stay intact for the next case. Flipping one bit
// always changes the byte, and at() throws if the offset lies past the end.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

// Puts a result and an error into one shape that a table can compare. The other fields mean
// something only when failure is absent.
struct Outcome {
  std::optional<ErrorKind> failure;  // absent when it opened
  bool tokenDamaged = false;
  bool copyNeeded = false;
  Bytes sound;
};

Outcome open(const StoredToken& stored, const char* passphrase) {
  try {
    const auto opened = openStoredToken(stored, SecureBytes::fromText(passphrase));
    return Outcome{std::nullopt, opened.tokenDamaged, opened.copyNeeded, opened.sound};
  } catch (const DiskImageError& error) {
    return Outcome{error.kind(), false, false, {}};
  }
}

}  // namespace

TEST(DiskImageTokenCopies, TheCopyCarriesTheTokenAndAChecksumThatCatchesAnyFlippedByte) {
  const auto token = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText(kRight), kFast);
  const auto copy = encodeTokenCopy(token);
  // The copy is the token followed by a 32-byte checksum, so the loop below flips bytes in both
  // parts.
  EXPECT_EQ(copy.size(), token.size() + 32);
  EXPECT_EQ(decodeTokenCopy(copy), token);
  for (std::size_t at = 0; at < copy.size(); ++at) EXPECT_FALSE(decodeTokenCopy(flipped(copy, at))) << "byte " << at;
  // Thirty-two bytes are the length of a checksum alone, with no room left for a token.
  EXPECT_FALSE(decodeTokenCopy(Bytes(copy.begin(), copy.begin() + 32)));
  EXPECT_FALSE(decodeTokenCopy(Bytes{}));
}

TEST(DiskImageTokenCopies, DamageIsToldFromAWrongPassphraseAndTheSoundCopyOpens) {
  const auto key = SecureBytes::random(64);
  const auto token = sealToken(key, 4096, SecureBytes::fromText(kRight), kFast);
  const auto copy = encodeTokenCopy(token);
  // The last byte belongs to the checksum, while byte 80 lies within the token, so these two
  // damage different parts of the copy.
  const auto damagedCopyChecksum = flipped(copy, copy.size() - 1);
  const auto damagedCopyToken = flipped(copy, 80);
  struct Case {
    const char* what;
    StoredToken stored;
    const char* passphrase;
    std::optional<ErrorKind> failure;
    bool tokenDamaged;
    bool copyNeeded;
  };
  // When it opens, the flags tell which stored half has to be replaced. A wrong passphrase is
  // reported as such as long as one half can be shown to be sound, even if the other is damaged.
  // With the copy missing, nothing can tell damage from a wrong passphrase, so a damaged token
  // also ends as an authentication error.
  const Case cases[] = {
      {"both sound", {token, copy}, kRight, std::nullopt, false, false},
      {"both sound, wrong passphrase", {token, copy}, "wrong", ErrorKind::authentication, false, false},
      // The byte that once read as a wrong passphrase.
      {"token's wrapped key damaged", {flipped(token, 100), copy}, kRight, std::nullopt, true, false},
      {"token's magic damaged", {flipped(token, 0), copy}, kRight, std::nullopt, true, false},
      {"token's parameters damaged", {flipped(token, 17), copy}, kRight, std::nullopt, true, false},
      {"token damaged, wrong passphrase", {flipped(token, 100), copy}, "wrong", ErrorKind::authentication, false, false},
      {"token missing", {std::nullopt, copy}, kRight, std::nullopt, true, false},
      {"token cut short", {Bytes(token.begin(), token.begin() + 40), copy}, kRight, std::nullopt, true, false},
      {"copy's checksum damaged", {token, damagedCopyChecksum}, kRight, std::nullopt, false, true},
      {"copy's checksum damaged, wrong passphrase", {token, damagedCopyChecksum}, "wrong", ErrorKind::authentication,
       false, false},
      {"copy's token damaged", {token, damagedCopyToken}, kRight, std::nullopt, false, true},
      {"copy missing (an older bundle)", {token, std::nullopt}, kRight, std::nullopt, false, true},
      {"copy missing, wrong passphrase", {token, std::nullopt}, "wrong", ErrorKind::authentication, false, false},
      // Damaged where no copy can tell: what an older bundle always met.
      {"copy missing, token damaged", {flipped(token, 100), std::nullopt}, kRight, ErrorKind::authentication, false,
       false},
      {"both damaged", {flipped(token, 100), damagedCopyToken}, kRight, ErrorKind::fileSystemDamaged, false, false},
      {"token missing, copy damaged", {std::nullopt, damagedCopyToken}, kRight, ErrorKind::fileSystemDamaged, false,
       false},
      {"neither", {std::nullopt, std::nullopt}, kRight, ErrorKind::invalidImage, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = open(c.stored, c.passphrase);
    EXPECT_EQ(outcome.failure, c.failure);
    // After a failure the flags and the sound token are only the defaults set by open, so there is
    // nothing more to compare.
    if (c.failure) continue;
    EXPECT_EQ(outcome.tokenDamaged, c.tokenDamaged);
    EXPECT_EQ(outcome.copyNeeded, c.copyNeeded);
    // Whichever half was used, the sound token handed back must equal the original byte for byte,
    // since it is what a repair would write.
    EXPECT_EQ(outcome.sound, token);
  }
}

TEST(DiskImageTokenCopies, ACopysSoundTokenOpensWhereOnlyItsChecksumAndTheTokenAreDamaged) {
  const auto token = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText(kRight), kFast);
  // Offset token.size() + 3 is the fourth byte of the checksum, so the token inside the copy is
  // intact although its checksum no longer vouches for it. Opening with the right passphrase
  // proves it instead. In the "both damaged" case above the copy's own token is changed, and
  // nothing opens.
  const auto copy = flipped(encodeTokenCopy(token), token.size() + 3);
  const auto outcome = open({flipped(token, 100), copy}, kRight);
  EXPECT_EQ(outcome.failure, std::nullopt);
  // Both flags are set, because the token and the copy each hold a damaged byte.
  EXPECT_TRUE(outcome.tokenDamaged);
  EXPECT_TRUE(outcome.copyNeeded);
  EXPECT_EQ(outcome.sound, token);
}
