// How a PIN reaches libfido2, and that nothing of it stays behind.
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

TEST(FidoPinCString, InvalidUTF8IsReplacedSequenceBySequence) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const Case cases[] = {
      {bytesOf("1234"), "1234"},
      {bytesOf("pässwörd"), "pässwörd"},
      {{'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},                    // a truncated sequence is one replacement
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},        // an overlong form is two
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {{0xF0, 0x9F, 0x94, 0x91}, "\xF0\x9F\x94\x91"},
  };
  for (const auto& c : cases) {
    const SecureBytes repaired = repairedUTF8(SecureBytes(c.in));
    EXPECT_EQ(std::string(repaired.bytes().begin(), repaired.bytes().end()), c.out);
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
