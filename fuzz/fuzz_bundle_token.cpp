// The root tools open a bundle's token, which any user can write, with the
// passphrase given on standard input. openToken must answer every input with
// an image key, with authentication (the passphrase does not open it) or with
// invalidImage; any other exception, a crash, a hang or a run out of memory
// is a fault. The seeds are sealed with fuzzPassphrase, so the fuzzer reaches
// both sides of the tag check.
//
// Key derivation is scrypt, whose cost the token names. A token whose cost
// lies within what the reader deliberately allows (1 GiB of memory, p up to
// 16) but above kCostCap is left out: it takes the same path as a cheaper
// one, only slower. One above that range is always tried, since the reader
// must refuse it before deriving anything.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/SecureBytes.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

constexpr std::size_t kTokenLength = 150;
// Enough for r = 1 at N = 2^16, the first size OpenSSL judges by r.
constexpr std::uint64_t kCostCap = std::uint64_t{8} << 20;
constexpr std::uint64_t kAllowedMemory = std::uint64_t{1} << 30;
constexpr std::uint64_t kAllowedP = 16;

std::uint64_t bigEndian32(const std::uint8_t* in) {
  return (std::uint64_t{in[0]} << 24) | (std::uint64_t{in[1]} << 16) | (std::uint64_t{in[2]} << 8) | in[3];
}

bool deliberatelyDear(std::span<const std::uint8_t> token) {
  if (token.size() != kTokenLength) return false;
  const unsigned log2N = token[17];
  const std::uint64_t r = bigEndian32(&token[18]), p = bigEndian32(&token[22]);
  if (log2N > 30 || r == 0 || r > 32 || p == 0 || p > kAllowedP) return false;
  const std::uint64_t memory = (std::uint64_t{128} * r) << log2N;
  return memory <= kAllowedMemory && memory * p > kCostCap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecureBytes passphrase = SecureBytes::fromText("fuzz-seed-passphrase");
  const std::span<const std::uint8_t> token(data, size);
  if (deliberatelyDear(token)) return 0;
  try {
    const ImageKey opened = openToken(token, passphrase);
    if (opened.key.size() != kImageKeyLength || (opened.unitSize != 512 && opened.unitSize != 4096)) std::abort();
  } catch (const DiskImageError& error) {
    if (error.kind() != ErrorKind::authentication && error.kind() != ErrorKind::invalidImage) std::abort();
  }
  return 0;
}
