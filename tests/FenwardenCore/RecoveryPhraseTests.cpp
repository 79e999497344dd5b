/*
 * Checks the conversion between entropy bytes and BIP-39 phrases in both directions against one
 * table of known pairs, then tries phrases the decoder has to refuse. Small helpers turn a phrase
 * into a word list and back, so a table row can feed both the decoder that takes words and the one
 * that takes a single secret. A bad phrase has to surface as one particular error value, whereas
 * entropy of a bad length has to end the process. A freshly generated phrase is random, so it is
 * checked by reading it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/FenwardenError.hpp"

namespace kavri::detail {
extern const unsigned char kBip39EnglishFile[];
extern const std::size_t kBip39EnglishFileSize;
}  // namespace kavri::detail

using namespace kavri;
using namespace kavri::testing;

namespace {

std::vector<std::string> split(std::string_view phrase) {
  // The braces matter: with round brackets the line would declare a function called in instead of
  // a stream.
  std::istringstream in{std::string(phrase)};
  std::vector<std::string> words;
  // Runs of blanks and line feeds are skipped, so no word from here is empty or holds a blank; the
  // bad-phrase cases put those in by hand.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string repeat(const std::string& word, int times, const std::string& last) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out + last;
}

// True only for that one error value. A call that succeeds or another FenwardenError gives false,
// and an exception of another type leaves the function and fails the test.
bool rejected(const std::vector<std::string>& words) {
  try {
    (void)BIP39::entropy(words);
  } catch (const FenwardenError& e) {
    return e == FenwardenError::invalidRecoveryPhrase();
  }
  return false;
}

// Each 11 bits give one word once a checksum bit per 32 bits of entropy is added: 16 bytes are 128
// + 4 = 132 bits and 12 words, 24 bytes are 192 + 6 = 198 bits and 18 words, 32 bytes are 256 + 8
// = 264 bits and 24 words.
struct Vector {
  std::string entropy;
  std::string mnemonic;
};

// The BIP-39 reference test vectors (English): every 24-word one, and one of
// each shorter length.
const Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", repeat("abandon", 23, "art")},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner "
     "thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
     "letter advice cage absurd amount doctor acoustic bless"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", repeat("zoo", 23, "vote")},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis maple "
     "dilemma loan word shrug inflict delay length"},
    {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
     "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
     "devote "
     "level hobby quick inner drive ghost inside"},
    {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
     "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass "
     "reopen famous sing advance salt reform"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold"},
    {"00000000000000000000000000000000", repeat("abandon", 11, "about")},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
    {"6610b25967cdcca9d59875f5cb50b0ea75433311869e930b",
     "gravity machine north sort system female filter attitude volume fold club stay feature office ecology stable "
     "narrow fog"},
    {"808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
     "letter always"},
};

}  // namespace

TEST(RecoveryPhrase, EmbeddedWordListIsThePublishedOne) {
  const std::span<const std::uint8_t> file(detail::kBip39EnglishFile, detail::kBip39EnglishFileSize);
  // The digest covers the raw bytes, so a changed letter, line end or word order shows up. Order
  // counts because a word's place in the list is the value it encodes.
  EXPECT_EQ(toHex(Crypto::sha256(file)), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  const auto& list = BIP39::wordlist();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list.front(), "abandon");
  EXPECT_EQ(list.back(), "zoo");
}

TEST(RecoveryPhrase, ReferenceVectorsEncodeAndDecode) {
  for (const auto& v : kVectors) {
    const auto entropy = fromHex(v.entropy);
    EXPECT_EQ(join(BIP39::mnemonic(SecureBytes(entropy))), v.mnemonic) << v.entropy;
    EXPECT_EQ(toHex(BIP39::entropy(split(v.mnemonic)).bytes()), v.entropy) << v.mnemonic;
  }
}

TEST(RecoveryPhrase, APhraseHeldAsOneSecretReadsAsItsWords) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(toHex(BIP39::entropy(SecureBytes::fromText(v.mnemonic)).bytes()), v.entropy) << v.mnemonic;
  }
  const auto refused = [](const std::string& phrase) {
    try {
      (void)BIP39::entropy(SecureBytes::fromText(phrase));
    } catch (const FenwardenError& e) {
      return e == FenwardenError::invalidRecoveryPhrase();
    }
    return false;
  };
  const auto good = split(kVectors[4].mnemonic);
  EXPECT_TRUE(refused(join(std::vector<std::string>(good.begin() + 1, good.end()))));
  EXPECT_TRUE(refused(kVectors[4].mnemonic + " abandon"));
  // Still 24 words, so the count alone cannot refuse it, unlike the 23 and 25 words above; the
  // unlisted first word has to.
  EXPECT_TRUE(refused("abandonx " + join(std::vector<std::string>(good.begin() + 1, good.end()))));
}

TEST(RecoveryPhrase, WordsAreMatchedWhateverTheirCase) {
  const std::string zero = "0000000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(toHex(BIP39::entropy(split(repeat("ABANDON", 23, "ART"))).bytes()), zero);
  EXPECT_EQ(toHex(BIP39::entropy(split(repeat("aBaNdOn", 23, "Art"))).bytes()), zero);
  // U+212A KELVIN SIGN lower-cases to a plain "k": "BOO\u212A" is "book".
  auto words = split(kVectors[4].mnemonic);
  ASSERT_EQ(words[11], "book");
  // Six bytes that have to match the four-letter book; lower-casing only A to Z would leave the
  // last three as they are and miss it.
  words[11] = "BOO\xE2\x84\xAA";
  EXPECT_EQ(toHex(BIP39::entropy(words).bytes()), kVectors[4].entropy);
}

TEST(RecoveryPhrase, EveryBadPhraseGivesTheOneError) {
  const auto good = split(kVectors[4].mnemonic);
  auto changed = [&](auto change) {
    auto w = good;
    change(w);
    return w;
  };
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  // The cases fail at different points: the count, the look-up of a word, or the checksum. The
  // swapped pair and the changed last word are still 24 listed words, so the checksum alone gives
  // them away.
  const Case cases[] = {
      {"no words", {}},
      {"23 words", changed([](auto& w) { w.pop_back(); })},
      {"25 words", changed([](auto& w) { w.push_back("abandon"); })},
      {"trailing blank", changed([](auto& w) { w[3] += " "; })},
      {"line feed", changed([](auto& w) { w.back() += "\n"; })},
      {"word one letter longer", changed([](auto& w) { w[0] = "abandonx"; })},
      {"prefix of a word", changed([](auto& w) { w[0] = "aban"; })},
      {"empty word", changed([](auto& w) { w[0].clear(); })},
      {"two words swapped", changed([](auto& w) { std::swap(w[0], w[1]); })},
      {"last word changed", changed([](auto& w) { w.back() = "abandon"; })},
      {"accented letter", changed([](auto& w) { w[0] = "h\xC3\xA4mster"; })},
      {"Kelvin sign elsewhere than a k", changed([](auto& w) {
         // The literal is split because a hex escape takes every hex digit that follows: joined
         // up, the first a of amster would become part of the escape.
         w[0] =
             "\xE2\x84\xAA"
             "amster";
       })},
  };
  for (const auto& c : cases) EXPECT_TRUE(rejected(c.words)) << c.name;
}

TEST(RecoveryPhrase, GeneratedPhraseHas24ListedWordsAndReadsBack) {
  const auto recovery = BIP39::generateRecovery();
  ASSERT_EQ(recovery.entropy.count(), 32);
  ASSERT_EQ(recovery.words.size(), 24u);
  const auto& list = BIP39::wordlist();
  for (const auto& w : recovery.words) EXPECT_NE(std::find(list.begin(), list.end(), w), list.end()) << w;
  EXPECT_TRUE(BIP39::entropy(recovery.words) == recovery.entropy);
  EXPECT_FALSE(BIP39::generateRecovery().entropy == recovery.entropy);
}

TEST(RecoveryPhraseDeathTest, EntropyOfAnUndefinedLengthStopsTheProcess) {
  EXPECT_DEATH((void)BIP39::mnemonic(filled(15, 0)), "BIP-39 entropy");
  EXPECT_DEATH((void)BIP39::mnemonic(filled(33, 0)), "BIP-39 entropy");
  // 30 lies between 16 and 32, so a range check alone would let it pass; its 240 bits are not a
  // multiple of 32.
  EXPECT_DEATH((void)BIP39::mnemonic(filled(30, 0)), "BIP-39 entropy");
}
