/*
 * Checks how a volume's random key becomes a passphrase and how it is wrapped under keys derived
 * from a secret and a salt. Known byte patterns fix the exact encodings, while generated keys test
 * length, freshness and the round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"

using namespace kavri;
using namespace kavri::testing;

TEST(KeyHierarchy, PassphraseIsTheUnpaddedBase64urlOfTheVMK) {
  EXPECT_EQ(textOf(KeyHierarchy::passphrase(filled(32, 0))), std::string(43, 'A'));
  // 32 bytes are 256 bits: 42 characters of six bits and four bits over. With all bits set, the
  // last character encodes 111100, which is 60, or "8".
  EXPECT_EQ(textOf(KeyHierarchy::passphrase(filled(32, 0xFF))), std::string(42, '_') + "8");
  for (int i = 0; i < 200; ++i) {
    const std::string text = textOf(KeyHierarchy::passphrase(KeyHierarchy::generateVMK()));
    ASSERT_EQ(text.size(), 43u);
    ASSERT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
  }
}

TEST(KeyHierarchy, GeneratedKeysAreFreshAndFullLength) {
  const SecureBytes a = KeyHierarchy::generateVMK();
  const SecureBytes b = KeyHierarchy::generateVMK();
  EXPECT_EQ(a.count(), 32);
  EXPECT_FALSE(a == b);
}

// No separator or length stands between the two parts, so adding one would change the bytes and
// make existing wraps fail to open.
TEST(KeyHierarchy, AADsAreTheDriveIdFollowedDirectlyByTheirTail) {
  EXPECT_EQ(KeyHierarchy::fidoAAD("ab", std::vector<std::uint8_t>{0x00, 0xFF}),
            (std::vector<std::uint8_t>{'a', 'b', 0x00, 0xFF}));
  EXPECT_EQ(KeyHierarchy::recoveryAAD("ab"), bytesOf("abrecovery"));
  // Non-ASCII drive ids go in as their UTF-8 bytes.
  EXPECT_EQ(KeyHierarchy::recoveryAAD("\xC3\xA9"), bytesOf("\xC3\xA9recovery"));
}

TEST(KeyHierarchy, WrapAndUnwrapUseTheKEKOfTheirLabel) {
  const SecureBytes secret = filled(32, 3);
  const auto salt = std::vector<std::uint8_t>(32, 4);
  const SecureBytes fido = KeyHierarchy::fidoKEK(secret, salt);
  const SecureBytes recovery = KeyHierarchy::recoveryKEK(secret, salt);
  EXPECT_EQ(fido.count(), 32);
  // Secret and salt are the same for both, so the difference must come from the derivation itself.
  EXPECT_FALSE(fido == recovery);
  const SecureBytes vmk = KeyHierarchy::generateVMK();
  const auto aad = KeyHierarchy::recoveryAAD("v");
  EXPECT_TRUE(KeyHierarchy::unwrap(KeyHierarchy::wrap(vmk, recovery, aad), recovery, aad) == vmk);
}
