// Key-derivation parameters inside the reader's own ranges that OpenSSL's
// scrypt still refuses (it wants N below 2^(16 r)). A token naming them is
// unreadable, not a failure of the machine. Found by fuzz_bundle_token.
#include <gtest/gtest.h>

#include <optional>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/Token.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

std::optional<ErrorKind> kindOfOpening(const std::vector<std::uint8_t>& token) {
  try {
    openToken(token, SecureBytes::fromText("pass"));
  } catch (const DiskImageError& error) {
    return error.kind();
  }
  return std::nullopt;
}

}  // namespace

TEST(DiskImageTokenScryptLimits, ParametersOpenSSLRefusesAreAnInvalidImage) {
  struct Case {
    std::uint8_t log2N;
    std::uint8_t r;
  };
  const auto sealed = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText("pass"), KdfParameters{10, 1, 1});
  for (const Case c : {Case{16, 1}, Case{19, 1}, Case{22, 1}}) {
    auto token = sealed;
    token[17] = c.log2N;
    token[21] = c.r;  // the low byte of r, big-endian at 18
    EXPECT_EQ(kindOfOpening(token), ErrorKind::invalidImage) << "N=2^" << int{c.log2N} << " r=" << int{c.r};
  }
}
