// How a PIN reaches libfido2, and that nothing of it stays behind.
#include <fido/err.h>

#include <cstring>

#include "FidoTestSupport.hpp"
#include "FidoKit/PINNormalForm.hpp"
#include "FidoKit/PinCString.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// Collects what the hook saw of each copy after it was wiped.
class CopyWatch {
 public:
  CopyWatch() {
    setPINCopyHookForTesting([this](std::span<const std::uint8_t> copy) {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.emplace_back(copy.begin(), copy.end());
    });
  }
  ~CopyWatch() { setPINCopyHookForTesting({}); }
  std::vector<Bytes> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> seen_;
};

TEST(FidoPinCString, TheBodyGetsTheBytesAndOneZeroAndTheCopyIsWipedAfterwards) {
  CopyWatch watch;
  const SecureBytes pin = SecureBytes::fromText("7394");
  Bytes inside;
  const int status = withPINCString(pin, [&](const char* text) {
    inside.assign(text, text + 5);
    return 42;
  });
  EXPECT_EQ(status, 42);
  EXPECT_EQ(inside, (Bytes{'7', '3', '9', '4', 0}));
  ASSERT_EQ(watch.seen().size(), 1u);
  EXPECT_EQ(watch.seen()[0], Bytes(5, 0));
  EXPECT_EQ(pin, SecureBytes::fromText("7394")) << "the caller's PIN is not the copy";
}

// Fault: a PIN with a NUL in it reached the key cut short at the NUL, and
// one with a surrogate on its own or other bytes that are not UTF-8 went
// with a stand-in character; either was a PIN the user never typed.
TEST(FidoPinCString, APINTheRuleRefusesNeverReachesTheKey) {
  struct Case {
    const char* name;
    Bytes in;
    bool sent;
  };
  const Case cases[] = {
      {"four digits", bytesOf("1234"), true},
      {"accented letters", bytesOf("pässwörd"), true},
      {"a key emoji and three letters", {0xF0, 0x9F, 0x94, 0x91, 'a', 'b', 'c'}, true},
      {"a NUL inside", {'1', '2', 0, '3', '4', '5'}, false},
      {"a byte that is no UTF-8", {'a', 0xFF, 'b', 'c', 'd'}, false},
      {"a truncated sequence", {'a', 'b', 'c', 'd', 0xE2, 0x82}, false},
      {"an overlong form", {'a', 'b', 'c', 0xC0, 0xAF}, false},
      {"a lone surrogate", {'a', 'b', 'c', 'd', 0xED, 0xA0, 0x80}, false},
      {"three characters", bytesOf("123"), false},
      {"64 bytes", Bytes(64, '7'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    const int status = withPINCString(SecureBytes(c.in), [&](const char*) {
      called = true;
      return FIDO_OK;
    });
    EXPECT_EQ(called, c.sent);
    EXPECT_EQ(status, c.sent ? FIDO_OK : FIDO_ERR_PIN_POLICY_VIOLATION);
  }
}

TEST(FidoPINNormalForm, EveryPINIsComposed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"1234", "1234"},
      {"e\u0301", "\u00e9"},
      {"\u00e9", "\u00e9"},
      // Canonical order first: the dot below goes before the dot above.
      {"q\u0307\u0323", "q\u0323\u0307"},
      {"\u1100\u1161", "\uac00"},  // Hangul jamo compose to one syllable
      {"\u212b", "\u00c5"},         // the Angstrom sign is the letter
      {"\ufb01", "\ufb01"},         // compatibility forms stay: NFC, not NFKC
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    const SecureBytes composed = composedPIN(SecureBytes::fromText(c.in));
    EXPECT_EQ(std::string(composed.bytes().begin(), composed.bytes().end()), c.out) << c.in;
  }
}

class FidoPINCopies : public SoftKeyTest {};

TEST_F(FidoPINCopies, APINThatUnlocksLeavesOnlyZerosBehind) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  CopyWatch watch;
  PINSourceProbe pins{"4321"};
  ASSERT_TRUE(calls(*provider(pins.source())).derive(credential, Bytes(32, 1), true).ok());
  ASSERT_FALSE(watch.seen().empty());
  for (const Bytes& copy : watch.seen()) EXPECT_EQ(copy, Bytes(5, 0));
}

}  // namespace
