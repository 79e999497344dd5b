#include <gtest/gtest.h>

#include <optional>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/Token.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

// Cheap parameters: the tests are about the format, not the cost.
const KdfParameters kFast{10, 8, 1};

// The kind of error opening fails with; absent when it opens.
std::optional<ErrorKind> kindOfOpening(const std::vector<std::uint8_t>& token, const char* passphrase) {
  try {
    openToken(token, SecureBytes::fromText(passphrase));
  } catch (const DiskImageError& error) {
    return error.kind();
  }
  return std::nullopt;
}

}  // namespace

TEST(DiskImageToken, OpensWithItsPassphraseAndGivesBackKeyAndUnitSize) {
  const auto key = SecureBytes::random(64);
  const auto token = sealToken(key, 4096, SecureBytes::fromText("correct horse"), kFast);
  // Small enough to be sealed into a decoy's token slot many times over.
  EXPECT_LT(token.size(), 1024u);
  const auto opened = openToken(token, SecureBytes::fromText("correct horse"));
  EXPECT_TRUE(opened.key == key);
  EXPECT_EQ(opened.unitSize, 4096u);
}

TEST(DiskImageToken, WrongPassphraseIsAnAuthenticationError) {
  const auto token = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText("right"), kFast);
  EXPECT_EQ(kindOfOpening(token, "wrong"), ErrorKind::authentication);
  EXPECT_EQ(kindOfOpening(token, "righ"), ErrorKind::authentication);
}

TEST(DiskImageToken, EveryAuthenticatedByteIsBoundToThePassphrase) {
  const auto token = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText("pass"), kFast);
  // Parameters, salt, nonce, wrapped key and tag: any change must fail, as
  // an authentication error or as an unreadable token, never open.
  for (std::size_t at : {12u, 17u, 20u, 30u, 60u, 75u, 140u, 149u}) {
    auto changed = token;
    changed[at] ^= 0x01;
    const auto kind = kindOfOpening(changed, "pass");
    EXPECT_TRUE(kind == ErrorKind::authentication || kind == ErrorKind::invalidImage) << "byte " << at;
  }
}

TEST(DiskImageToken, ForeignOrTruncatedBytesAreAnInvalidImage) {
  const auto token = sealToken(SecureBytes::random(64), 512, SecureBytes::fromText("pass"), kFast);
  EXPECT_EQ(kindOfOpening(std::vector<std::uint8_t>(token.begin(), token.end() - 1), "pass"), ErrorKind::invalidImage);
  auto foreign = token;
  foreign[0] = 'X';
  EXPECT_EQ(kindOfOpening(foreign, "pass"), ErrorKind::invalidImage);
  // A crafted cost that would take gigabytes is refused before deriving.
  auto costly = token;
  costly[17] = 30;
  EXPECT_EQ(kindOfOpening(costly, "pass"), ErrorKind::invalidImage);
}

TEST(DiskImageToken, ScryptParametersOpenSslCannotUseAreRefusedWhenReadingTheToken) {
  const auto token = sealToken(SecureBytes::random(64), 4096, SecureBytes::fromText("pass"), kFast);
  // N = 2^20 with r = 1: within the memory cap, but OpenSSL wants N below
  // 2^(16 r). The parameters are authenticated, so this token cannot be
  // opened anyway; what matters is that it is said why, before deriving.
  auto unusable = token;
  unusable[17] = 20;
  unusable[18] = unusable[19] = unusable[20] = 0;
  unusable[21] = 1;
  try {
    openToken(unusable, SecureBytes::fromText("pass"));
    ADD_FAILURE() << "opened";
  } catch (const DiskImageError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::invalidImage);
    EXPECT_NE(std::string(error.what()).find("key-derivation parameters cannot be used (scrypt N=2^20, r=1, p=1)"),
              std::string::npos)
        << error.what();
  }
}

TEST(DiskImageToken, TwoSealsOfOneKeyDiffer) {
  const auto key = SecureBytes::random(64);
  const auto pass = SecureBytes::fromText("pass");
  EXPECT_NE(sealToken(key, 4096, pass, kFast), sealToken(key, 4096, pass, kFast));
}

// A token written before passphrases were told apart, with the stretching
// every image then got (N = 2^15, r = 8, p = 1): such images keep opening.
TEST(DiskImageToken, ATokenStretchedWithTwoToTheFifteenStillOpens) {
  const std::string hex =
      "4b5652544f4b454e0001000100001000010f00000008000000014a8ee0e441a7"
      "c8a0644b97a6408ca1772288c7b812982826ef93571e4fc69425c8aa47692a91"
      "fa50114e7cd27e6da42e024ea3f65e2e12a52571b915791fb75351377538bf19"
      "d93f35b8b26dfbfefea95295a66dbd7f19ee69cf43a836e4a01eb470fec7d157"
      "bd9f0911395799d04d347bd5946898ff672c4390a26e";
  std::vector<std::uint8_t> token;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    token.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(token[17], 15);
  const auto opened = openToken(token, SecureBytes::fromText("older drive passphrase"));
  SecureBytes expected(64);
  for (std::size_t i = 0; i < 64; ++i) expected.mutableBytes()[i] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(opened.key == expected);
  EXPECT_EQ(opened.unitSize, 4096u);
  EXPECT_EQ(kindOfOpening(token, "older drive passphrasE"), ErrorKind::authentication);
}
