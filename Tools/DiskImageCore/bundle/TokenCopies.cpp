#include "DiskImageCore/bundle/TokenCopies.hpp"

#include <openssl/evp.h>

#include <array>
#include <iostream>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"

namespace kavri::diskimage {

namespace {

constexpr std::size_t kDigestLength = 32;
// Far above any token; a larger file is no token of ours.
constexpr std::size_t kTokenFileLimit = 1 << 20;

std::array<std::uint8_t, kDigestLength> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kDigestLength> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kDigestLength)
    throw DiskImageError(ErrorKind::failed, "SHA-256 failed");
  return digest;
}

std::vector<std::uint8_t> tokenPartOf(std::span<const std::uint8_t> copy) {
  const auto length = copy.size() < kDigestLength ? 0 : copy.size() - kDigestLength;
  return {copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(length)};
}

OpenedToken opened(const std::vector<std::uint8_t>& token, const SecureBytes& passphrase, bool tokenDamaged,
                   bool copyNeeded) {
  return OpenedToken{openToken(token, passphrase), token, tokenDamaged, copyNeeded};
}

void tryWrite(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, const char* what) {
  try {
    writeFileAtomically(path, bytes, 0600);
  } catch (const std::exception& e) {
    std::cerr << "the image's " << what << " could not be written again: " << e.what() << "\n";
  }
}

}  // namespace

std::vector<std::uint8_t> encodeTokenCopy(std::span<const std::uint8_t> token) {
  std::vector<std::uint8_t> copy(token.begin(), token.end());
  const auto digest = sha256(token);
  copy.insert(copy.end(), digest.begin(), digest.end());
  return copy;
}

std::optional<std::vector<std::uint8_t>> decodeTokenCopy(std::span<const std::uint8_t> copy) {
  if (copy.size() <= kDigestLength) return std::nullopt;
  auto token = tokenPartOf(copy);
  const auto digest = sha256(token);
  if (!std::equal(digest.begin(), digest.end(), copy.end() - kDigestLength)) return std::nullopt;
  return token;
}

OpenedToken openStoredToken(const StoredToken& stored, const SecureBytes& passphrase) {
  if (stored.copy) {
    if (const auto verified = decodeTokenCopy(*stored.copy)) {
      // The checksum vouches for the copy: a token file that differs from
      // it is the damaged one, and a copy that does not open means the
      // passphrase is wrong.
      return opened(*verified, passphrase, stored.token != verified, false);
    }
  }
  if (!stored.token) {
    if (stored.copy) throw DiskImageError(ErrorKind::fileSystemDamaged, "the image's key token is missing and its copy is damaged");
    throw DiskImageError(ErrorKind::invalidImage, "the image has no token");
  }
  try {
    return opened(*stored.token, passphrase, false, true);
  } catch (const DiskImageError& e) {
    // Without a copy (a bundle made before it), damage and a wrong
    // passphrase look alike.
    if (!stored.copy) throw;
    const auto part = tokenPartOf(*stored.copy);
    // Only the copy's checksum is damaged: the token is the one it
    // copies, and it does not open.
    if (part == *stored.token) throw;
    if (e.kind() != ErrorKind::authentication && e.kind() != ErrorKind::invalidImage) throw;
  }
  // The two differ and the checksum matches neither: a damaged copy. The
  // token part of it may still be the sound one.
  try {
    return opened(tokenPartOf(*stored.copy), passphrase, true, true);
  } catch (const DiskImageError&) {
  }
  throw DiskImageError(ErrorKind::fileSystemDamaged,
                       "the image's key token is damaged, and so is its copy (no wrong passphrase can be told apart)");
}

OpenedToken openBundleToken(const BundlePaths& bundle, const SecureBytes& passphrase, bool mend) {
  const StoredToken stored{readSmallFile(bundle.token(), kTokenFileLimit), readSmallFile(bundle.tokenCopy(), kTokenFileLimit)};
  auto result = openStoredToken(stored, passphrase);
  if (result.tokenDamaged)
    std::cerr << "the image's key token was damaged; its copy was used" << (mend ? " and the token written again" : "")
              << "\n";
  if (!mend) return result;
  if (result.tokenDamaged) tryWrite(bundle.token(), result.sound, "key token");
  if (result.copyNeeded) tryWrite(bundle.tokenCopy(), encodeTokenCopy(result.sound), "key token's copy");
  return result;
}

void writeBundleToken(const BundlePaths& bundle, std::span<const std::uint8_t> token) {
  writeFileAtomically(bundle.tokenCopy(), std::span<const std::uint8_t>(encodeTokenCopy(token)), 0600);
  writeFileAtomically(bundle.token(), token, 0600);
}

}  // namespace kavri::diskimage
