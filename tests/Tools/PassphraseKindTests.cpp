// How much a new image's token stretches its passphrase: fully when a person
// may have typed it, hardly at all when the caller says it is random.
#include <gtest/gtest.h>

#include "DiskImageCore/attach/CreateImage.hpp"
#include "DiskImageCore/common/HdiutilArguments.hpp"
#include "DiskImageCore/bundle/Token.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

std::vector<std::string> createLine(std::vector<std::string> extra) {
  std::vector<std::string> line{"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass"};
  line.insert(line.end(), extra.begin(), extra.end());
  for (const char* rest : {"-volname", "KAVRI", "-size", "1g", "/d/x.sparsebundle"}) line.emplace_back(rest);
  return line;
}

}  // namespace

TEST(DiskImagePassphraseKind, OnlyACallerThatSaysItsPassphraseIsRandomGetsTheLightStretching) {
  struct Case {
    std::vector<std::string> extra;
    std::uint8_t log2N;
  };
  const std::vector<Case> cases = {
      {{}, 15},                       // typed by a person, or nobody said otherwise
      {{"-quiet"}, 15},
      {{"-randompass"}, 10},          // a key the program made
      {{"-randompass", "-plist"}, 10},
  };
  for (const auto& c : cases) {
    const auto command = parseHdiutil(createLine(c.extra));
    const auto kdf = tokenKdf(command.randomPassphrase);
    EXPECT_EQ(kdf.log2N, c.log2N) << testing::PrintToString(c.extra);
    EXPECT_EQ(kdf.r, 8u);
    EXPECT_EQ(kdf.p, 1u);
  }
  // The option belongs to create alone.
  EXPECT_ANY_THROW(parseHdiutil({"attach", "-stdinpass", "-randompass", "/i"}));
}

TEST(DiskImagePassphraseKind, ATokenSealedForARandomPassphraseStoresItsCostAndOpens) {
  const auto key = SecureBytes::random(64);
  const auto passphrase = SecureBytes::fromText("q9Xv2c7L0yJrT4mB8nW1sK6eA3hZ5uFgD0pRjVtYxw8");
  const auto token = sealToken(key, kDefaultUnitSize, passphrase, tokenKdf(true));
  EXPECT_EQ(token[17], 10);
  const auto opened = openToken(token, passphrase);
  EXPECT_TRUE(opened.key == key);
  EXPECT_THROW(openToken(token, SecureBytes::fromText("q9Xv2c7L0yJrT4mB8nW1sK6eA3hZ5uFgD0pRjVtYxw9")), std::exception);
}

TEST(DiskImagePassphraseKind, ATypedPassphraseIsSealedWithTwoToTheFifteen) {
  const auto key = SecureBytes::random(64);
  const auto token = sealToken(key, kDefaultUnitSize, SecureBytes::fromText("hunter2"), tokenKdf(false));
  EXPECT_EQ(token[17], 15);
  EXPECT_TRUE(openToken(token, SecureBytes::fromText("hunter2")).key == key);
}
