/*
 * Checks the control block that holds a decoy's token length, container passphrase and band
 * indices. A password and the vault ID give a key, the key seals the record into a block of fixed
 * size, and opening reverses this or throws unwrapFailed. Helpers build blocks and plaintexts by
 * hand, because sealControlBlock cannot produce some of the malformed contents that opening must
 * refuse. The last tests follow keyOpening, which tries several forms of a password against a
 * block that may be absent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/FenwardenError.hpp"

using namespace kavri;
using namespace kavri::testing;
using DecoyVault::Control;

namespace {

constexpr std::string_view kVaultID = "6f1d2c3e-8a9b-4c5d-9e0f-1a2b3c4d5e6f";

// Maps opening to a yes or no. A refusal must be exactly unwrapFailed: another FenwardenError code
// fails the test, and an exception of another type passes through.
bool opens(std::span<const std::uint8_t> block, const SecureBytes& key, std::string_view vaultID = kVaultID) {
  try {
    (void)DecoyVault::openControlBlock(block, key, vaultID);
    return true;
  } catch (const FenwardenError& e) {
    EXPECT_EQ(e, FenwardenError::unwrapFailed());
    return false;
  }
}

Control control(std::int64_t tokenLength, std::string_view passphrase, std::size_t bands) {
  std::vector<std::int64_t> indices(bands);
  // Gives distinct, recognisable indices: 0, 7919, 15838 and so on. The modulus keeps them within
  // the 32 bits that the block has for each.
  for (std::size_t k = 0; k < bands; ++k) indices[k] = static_cast<std::int64_t>((k * 7919) % 4294967296ULL);
  return Control{tokenLength, SecureBytes::fromText(passphrase), indices};
}

// A block around any plaintext, to reach the checks behind the seal.
std::vector<std::uint8_t> blockAround(const std::vector<std::uint8_t>& plaintext, const SecureBytes& key) {
  // Lays out the block by hand: 12 bytes of nonce, the length L of ciphertext and tag in 4 bytes,
  // then those L bytes. The vault ID goes in as additional data, as opening expects; with anything
  // else the seal would fail before the plaintext is looked at.
  const auto box = Crypto::gcmSeal(key, SecureBytes(plaintext), Crypto::utf8(kVaultID));
  std::vector<std::uint8_t> block(box.nonce);
  const auto l = static_cast<std::uint32_t>(box.ciphertextAndTag.size());
  // Big-endian: the 25-byte plaintext of the "well formed" row gives L = 25 + 16 = 41, written as
  // 00 00 00 29 in hex.
  for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<std::uint8_t>(l >> shift));
  block.insert(block.end(), box.ciphertextAndTag.begin(), box.ciphertextAndTag.end());
  // Zeros will do as fill here, because opening does not read past the sealed part.
  block.resize(DecoyVault::controlBlockSize, 0);
  return block;
}

// Writes v in width bytes, highest first: be(4096, 4) gives 00 00 10 00. Bits above the width are
// dropped.
std::vector<std::uint8_t> be(std::uint64_t v, int width) {
  std::vector<std::uint8_t> out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Writes token length (8 bytes), passphrase length (4), passphrase, band count (4) and the indices
// (4 each). The counts p and n are separate from the data on purpose, so that a test can declare
// more than it supplies.
std::vector<std::uint8_t> plaintextOf(std::uint64_t token, std::uint32_t p, std::string_view pass, std::uint32_t n,
                                      std::vector<std::uint32_t> indices, std::size_t trailing = 0) {
  std::vector<std::uint8_t> out = be(token, 8);
  for (auto b : be(p, 4)) out.push_back(b);
  out.insert(out.end(), pass.begin(), pass.end());
  for (auto b : be(n, 4)) out.push_back(b);
  for (auto i : indices)
    for (auto b : be(i, 4)) out.push_back(b);
  out.resize(out.size() + trailing, 0xEE);
  return out;
}

std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

// Each test gets a new instance and so a new random key. The passphrase has 32 bytes and there are
// 3 bands, numbers on which the offsets in the tests below depend.
struct SealedFixture : ::testing::Test {
  SecureBytes key = SecureBytes::random(32);
  Control record = control(4096, "correct horse battery staple 123", 3);
};

}  // namespace

TEST(DecoyVault, ContainerKeyIsPbkdf2HmacSha512OfPasswordAndDriveId) {
  // The first 32 bytes of the well-known PBKDF2-HMAC-SHA512 vector
  // ("password", "salt", one iteration).
  EXPECT_EQ(toHex(DecoyVault::containerKey(SecureBytes::fromText("password"), "salt", 1).bytes()),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252");
  // The real parameters, computed with another implementation.
  const SecureBytes key =
      DecoyVault::containerKey(SecureBytes::fromText("123456"), kVaultID, DecoyVault::pbkdf2Iterations);
  EXPECT_EQ(key.count(), 32);
  EXPECT_EQ(toHex(key.bytes()), "71a09b9311951e9d4eb917bafa3c57885496d7c5cfaf5fbbbf8f0530a5c37f64");
}

// Written by an independent implementation of the block layout, under the key
// of the test above; the random fill is left as zeros.
TEST(DecoyVault, FrozenControlBlockStillOpens) {
  // The first 12 bytes, c0 to cb, are the nonce. Then 0000004c is L = 76: 60 bytes of plaintext (8
  // + 4 + 32 + 4 + 12) and 16 of tag. A fixed block catches a layout change that sealing and
  // opening make together, which a round trip would miss.
  auto block = fromHex(
      "c0c1c2c3c4c5c6c7c8c9cacb0000004c0ce11da8bdb056b28f0db3acac676a2adf495b943a559fd39b96165be65129470e13a3c18582d9"
      "283ea697d42fe852b2312ce0e5760a2cd576b2b4d41a3df6dc4ad75cac8e2f35a289e9f3b6");
  block.resize(DecoyVault::controlBlockSize, 0);
  const SecureBytes key = secretOf(fromHex("71a09b9311951e9d4eb917bafa3c57885496d7c5cfaf5fbbbf8f0530a5c37f64"));
  const Control opened = DecoyVault::openControlBlock(block, key, kVaultID);
  EXPECT_EQ(opened.tokenLength, 4096);
  EXPECT_EQ(textOf(opened.containerPassphrase), "correct horse battery staple 123");
  // The indices come back in stored order; they are not sorted.
  EXPECT_EQ(opened.bandIndices, (std::vector<std::int64_t>{5, 0, 7}));
  EXPECT_EQ(opened.bandCount(), 3);
}

TEST(DecoyVault, BandStartRanges) {
  struct Case {
    std::int64_t total, needed;
    std::optional<std::int64_t> lo, hi;
  };
  // The bounds fit a start between 55% of the total, rounded down, and the smaller of 95% and
  // total - needed. For 32000 and 1280 that is 17600 to 30400. For 2843 both ends are 1563, while
  // for 2842 the end, 1562, falls below the start, 1563, so there is no place. Rows with empty
  // bounds expect no start at all.
  const Case cases[] = {
      {0, 1280, {}, {}},    {1280, 0, {}, {}},        {1000, 1280, {}, {}},        {-5, 1, {}, {}},
      {2842, 1280, {}, {}}, {2843, 1280, 1563, 1563}, {32000, 1280, 17600, 30400}, {25600, 1280, 14080, 24320},
      {1, 1, 0, 0},         {20, 1, 11, 19},
  };
  for (const auto& c : cases) {
    // Several IDs per row, because the ID picks the position inside the range but must not move it
    // outside.
    for (std::string_view id :
         {kVaultID, std::string_view("a"), std::string_view("00000000-0000-0000-0000-000000000000")}) {
      const auto start = DecoyVault::bandStart(id, c.total, c.needed);
      if (!c.lo) {
        EXPECT_FALSE(start) << c.total << "/" << c.needed;
        continue;
      }
      ASSERT_TRUE(start) << c.total << "/" << c.needed;
      EXPECT_GE(*start, *c.lo);
      EXPECT_LE(*start, *c.hi);
      EXPECT_LE(*start + c.needed, c.total);
    }
  }
  EXPECT_FALSE(DecoyVault::bandStart("", 32000, 1280));
}

TEST(DecoyVault, BandStartDependsOnlyOnDriveIdAndBandCount) {
  // Computed with another implementation of the placement rule.
  EXPECT_EQ(DecoyVault::bandStart(kVaultID, 32000, 1280), 26958);
  // Fixed results pin the rule itself, which a range check cannot do. This one lies within the
  // 14080 to 24320 of the table above.
  EXPECT_EQ(DecoyVault::bandStart(kVaultID, 25600, 1280), 17023);
  EXPECT_EQ(DecoyVault::bandStart(kVaultID, 100000, 1280), 63117);
  std::set<std::int64_t> starts;
  for (int i = 0; i < 50; ++i) starts.insert(*DecoyVault::bandStart("drive-" + std::to_string(i), 32000, 1280));
  // The 50 IDs share 12801 possible starts, so a few could coincide; the limit of 40 leaves room
  // for that and still catches a rule that hardly uses the ID.
  EXPECT_GT(starts.size(), 40u);
}

TEST_F(SealedFixture, SealedBlocksAreFullSizeFreshAndOpenBack) {
  const auto a = DecoyVault::sealControlBlock(record, key, kVaultID);
  const auto b = DecoyVault::sealControlBlock(record, key, kVaultID);
  EXPECT_EQ(a.size(), DecoyVault::controlBlockSize);
  EXPECT_NE(a, b);
  // The last 64 bytes lie far beyond the 92 that this record uses, so they are fill. They must
  // differ between two seals, since a constant fill would show where the sealed part ends.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(b.end() - 64, b.end()));
  EXPECT_EQ(DecoyVault::openControlBlock(a, key, kVaultID), record);
  EXPECT_EQ(DecoyVault::openControlBlock(b, key, kVaultID), record);
}

TEST_F(SealedFixture, ForeignKeysDrivesAndChangedBytesDoNotOpen) {
  const auto block = DecoyVault::sealControlBlock(record, key, kVaultID);
  // The same UUID in capitals does not open the block: the ID is bound as exact text, so callers
  // must keep one spelling.
  EXPECT_FALSE(opens(block, key, "6F1D2C3E-8A9B-4C5D-9E0F-1A2B3C4D5E6F"));
  EXPECT_FALSE(opens(block, DecoyVault::containerKey(SecureBytes::fromText("other"), kVaultID, 1)));
  // The 32 in L is 8 bytes of token length, two counts of 4 and the tag of 16. With P = 32 and N =
  // 3 the sealed part is 92 bytes long, and byte 92 is the first of the fill.
  const std::size_t sealedEnd = 16 + 32 + 32 + 12;  // 16 + L, L = 32 + P + 4N
  // The range takes in the length field too. Its low byte turns 76 into 77, which pulls one fill
  // byte into the box and moves the tag.
  for (std::size_t i = 0; i < sealedEnd; ++i) {
    auto damaged = block;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(opens(damaged, key)) << "byte " << i;
  }
  // The fill is outside the seal, so changing it is not noticed; nothing of meaning may be stored
  // there.
  for (std::size_t i : {sealedEnd, sealedEnd + 1, DecoyVault::controlBlockSize - 1}) {
    auto fill = block;
    fill[i] ^= 0xFF;
    EXPECT_TRUE(opens(fill, key)) << "fill byte " << i;
  }
}

TEST_F(SealedFixture, TruncatedOrMislabelledBlocksDoNotOpen) {
  const auto block = DecoyVault::sealControlBlock(record, key, kVaultID);
  auto withLength = [&](std::uint32_t l) {
    auto b = block;
    const auto bytes = be(l, 4);
    // The length field follows the 12-byte nonce.
    std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
    return b;
  };
  EXPECT_FALSE(opens(std::vector<std::uint8_t>(block.begin(), block.begin() + 15), key));
  EXPECT_FALSE(opens({}, key));
  EXPECT_FALSE(opens(withLength(15), key));
  EXPECT_FALSE(opens(withLength(0), key));
  // 16369 bytes after the 16-byte header would end at 16385, one past the block. The next value,
  // 0xFFFFFFFF, would wrap to 15 if the header were added in 32 bits.
  EXPECT_FALSE(opens(withLength(16384 - 15), key));
  EXPECT_FALSE(opens(withLength(0xFFFFFFFF), key));
  // Cut just after the sealed part it still opens: the fill is never read.
  EXPECT_TRUE(opens(std::vector<std::uint8_t>(block.begin(), block.begin() + 16 + 32 + 32 + 12), key));
}

TEST(DecoyVault, SizeLimitsOfTheRecord) {
  const SecureBytes key = SecureBytes::random(32);
  // Sealing must succeed here, as its exception would end the test. A false result therefore means
  // that the record was sealed and then refused on opening.
  auto sealsAndOpens = [&](const Control& c) {
    const auto block = DecoyVault::sealControlBlock(c, key, kVaultID);
    EXPECT_EQ(block.size(), DecoyVault::controlBlockSize);
    return opens(block, key);
  };
  EXPECT_TRUE(sealsAndOpens(control(1, std::string(32, 'p'), 1280)));
  // Sealing limits the total size and opening also limits the count, so 1281 bands are written
  // without complaint and then refused.
  EXPECT_FALSE(sealsAndOpens(control(1, std::string(32, 'p'), 1281)));
  // Exactly full: 16 + 32 + 11216 + 4 * 1280 = 16384. One more passphrase byte makes sealing
  // throw.
  EXPECT_TRUE(sealsAndOpens(control(1, std::string(11216, 'p'), 1280)));
  EXPECT_THROW((void)DecoyVault::sealControlBlock(control(1, std::string(11217, 'p'), 1280), key, kVaultID),
               FenwardenError);
  // Without bands the passphrase alone overflows: 16 + 32 + 16337 = 16385.
  EXPECT_THROW((void)DecoyVault::sealControlBlock(control(1, std::string(16337, 'p'), 0), key, kVaultID),
               FenwardenError);
  EXPECT_TRUE(sealsAndOpens(control(9999999, "p", 0)));
  // Opening accepts token lengths from 1 to 9999999; sealing does not check this range for the two
  // values here.
  EXPECT_FALSE(sealsAndOpens(control(0, "p", 0)));
  EXPECT_FALSE(sealsAndOpens(control(10000000, "p", 0)));
}

TEST(DecoyVault, RecordsNoCallerMayPassAreRefused) {
  const SecureBytes key = SecureBytes::random(32);
  // Values that the unsigned fields cannot hold throw std::invalid_argument, unlike a record that
  // is too large, which throws FenwardenError.
  EXPECT_THROW((void)DecoyVault::sealControlBlock(control(-1, "p", 0), key, kVaultID), std::invalid_argument);
  EXPECT_THROW((void)DecoyVault::sealControlBlock(Control{1, SecureBytes::fromText("p"), {-1}}, key, kVaultID),
               std::invalid_argument);
  // An index has 32 bits, so 4294967296 would be stored as 0 if it were cut down. The largest that
  // fits, 4294967295, must survive the round trip below, where a signed 32-bit reading would give
  // -1.
  EXPECT_THROW((void)DecoyVault::sealControlBlock(Control{1, SecureBytes::fromText("p"), {4294967296}}, key, kVaultID),
               std::invalid_argument);
  const auto top = DecoyVault::sealControlBlock(Control{1, SecureBytes::fromText("p"), {4294967295}}, key, kVaultID);
  EXPECT_EQ(DecoyVault::openControlBlock(top, key, kVaultID).bandIndices, std::vector<std::int64_t>{4294967295});
}

TEST(DecoyVault, PlaintextChecksBehindTheSeal) {
  const SecureBytes key = SecureBytes::random(32);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    bool opens;
  };
  // These plaintexts are sealed correctly, so only the parser can refuse them. 11 bytes are one
  // short of the first two fields, and the cut at 13 (8 + 4 + 1) removes the band count. A
  // passphrase length of 0xFFFFFFFF would wrap to 11 if added to offset 12 in 32 bits. The row
  // with 1281 bands supplies all of them, so the limit on the count has to stop it.
  const Case cases[] = {
      {"well formed", plaintextOf(5, 1, "p", 2, {3, 4}), true},
      {"trailing bytes ignored", plaintextOf(5, 1, "p", 0, {}, 9), true},
      {"11 bytes", std::vector<std::uint8_t>(11, 0), false},
      {"token length 0", plaintextOf(0, 1, "p", 0, {}), false},
      {"token length too large", plaintextOf(10000000, 1, "p", 0, {}), false},
      {"empty passphrase", plaintextOf(5, 0, "", 0, {}), false},
      {"passphrase past the end", plaintextOf(5, 9, "p", 0, {}), false},
      {"passphrase length overflowing", plaintextOf(5, 0xFFFFFFFF, "p", 0, {}), false},
      {"no band count", truncated(plaintextOf(5, 1, "p", 0, {}), 13), false},
      {"1281 bands", plaintextOf(5, 1, "p", 1281, std::vector<std::uint32_t>(1281, 1)), false},
      {"bands past the end", plaintextOf(5, 1, "p", 3, {1, 2}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens(blockAround(c.plaintext, key), key), c.opens) << c.name;
}

TEST(DecoyVault, PassphraseTextIsKeptOrRepairedAsUTF8) {
  const SecureBytes key = SecureBytes::random(32);
  struct Case {
    std::string stored, read;
  };
  // EF BF BD is U+FFFD, the replacement character. A sequence that starts validly and is cut short
  // becomes one of them, as with E2 82; bytes that can form no valid start are replaced one by
  // one, so the surrogate ED A0 80 gives three. Literals are split before "b", and \x65 stands for
  // "e", because a hex escape would otherwise swallow those letters as further digits.
  const Case cases[] = {
      {"Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x94\x91 \xE6\x97\xA5", "Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x94\x91 \xE6\x97\xA5"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x94", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto block = DecoyVault::sealControlBlock(Control{7, SecureBytes::fromText(c.stored), {}}, key, kVaultID);
    EXPECT_EQ(textOf(DecoyVault::openControlBlock(block, key, kVaultID).containerPassphrase), c.read)
        << toHex(bytesOf(c.stored));
  }
}

TEST(DecoyVault, RandomContainerPassphraseIsStandardBase64Of24Bytes) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::set<std::string> seen;
  // Set once a "+" or "/" turns up, the two characters that the URL alphabet replaces. Among 200 *
  // 32 = 6400 random characters their absence is practically impossible.
  bool sawStandardOnly = false;
  for (int i = 0; i < 200; ++i) {
    const std::string text = textOf(DecoyVault::randomContainerPassphrase());
    // 24 bytes are eight groups of three, so they give 32 characters and no padding.
    ASSERT_EQ(text.size(), 32u);
    ASSERT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
    sawStandardOnly = sawStandardOnly || text.find_first_of("+/") != std::string::npos;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(sawStandardOnly);
}

// Fault: a drive without a control block was never checked at all, so the
// check of a PIN, and the unlock behind it, was quicker by a whole key
// derivation on a drive that has no decoy. Every form is derived and tried
// once, whatever the drive holds and whichever form opens.
TEST(DecoyVault, TheCheckDerivesEachFormOnceWhateverTheDriveHolds) {
  // One round, so the table stays fast; the work counted is the same.
  int derived = 0;
  // Takes the place of the real derivation: it checks that the full iteration count was asked for,
  // counts the call and then derives with one round.
  const DecoyVault::KeyDerivation counting = [&](const SecureBytes& password, std::string_view vaultID,
                                                 std::uint32_t iterations) {
    EXPECT_EQ(iterations, DecoyVault::pbkdf2Iterations);
    ++derived;
    return DecoyVault::containerKey(password, vaultID, 1);
  };
  // Made with one round, like the keys from the counting derivation; with the real count no form
  // could match it.
  const SecureBytes sealedKey = DecoyVault::containerKey(SecureBytes::fromText("decoy"), kVaultID, 1);
  const auto sealed = DecoyVault::sealControlBlock(control(4096, "passphrase of the decoy image 01", 3), sealedKey,
                                                   kVaultID);
  const std::vector<std::uint8_t> garbage(DecoyVault::controlBlockSize, 0x5A);
  // Too short even for the 12-byte nonce, so it can be refused before decryption, and the forms
  // must be derived all the same.
  const std::vector<std::uint8_t> shortBlock(10, 0);
  struct Case {
    const char* drive;
    // Empty for a drive without a block. Otherwise it is only a view, so the vectors above must
    // outlive the table.
    std::optional<std::span<const std::uint8_t>> block;
    std::vector<const char*> forms;
    bool opens;
  };
  const std::vector<Case> cases{
      {"decoy, its password", sealed, {"decoy"}, true},
      {"decoy, its password as the second form", sealed, {"other", "decoy"}, true},
      {"decoy, its password as the first of two", sealed, {"decoy", "other"}, true},
      {"decoy, the real PIN", sealed, {"1234"}, false},
      {"decoy, the real PIN in two forms", sealed, {"1234", "12 34"}, false},
      {"no block", std::nullopt, {"1234"}, false},
      {"no block, two forms", std::nullopt, {"1234", "12 34"}, false},
      {"an unreadable block", garbage, {"1234"}, false},
      {"a short block", shortBlock, {"1234", "12 34"}, false},
  };
  for (const Case& c : cases) {
    std::vector<SecureBytes> forms;
    for (const char* f : c.forms) forms.push_back(SecureBytes::fromText(f));
    derived = 0;
    const auto key = DecoyVault::keyOpening(forms, c.block, kVaultID, counting);
    // One derivation per form, even when the first one opens: {"decoy", "other"} must still count
    // 2. Stopping early would let the time taken show which form matched.
    EXPECT_EQ(derived, static_cast<int>(forms.size())) << c.drive;
    EXPECT_EQ(key.has_value(), c.opens) << c.drive;
    if (key && c.opens) {
      // The key handed back must be the one that opens the block, not that of the last form tried.
      EXPECT_TRUE(*key == sealedKey) << c.drive;
    }
  }
}

// The stand-in a drive without a block is checked against opens for no
// password, its own random passphrase included.
TEST(DecoyVault, TheStandInForAMissingBlockOpensForNothing) {
  for (const char* typed : {"1234", "decoy", "passphrase"}) {
    const std::vector<SecureBytes> forms{SecureBytes::fromText(typed)};
    // The derivation ignores the iteration count and uses one round, which is enough here because
    // only the absence of a key is checked.
    EXPECT_FALSE(DecoyVault::keyOpening(forms, std::nullopt, kVaultID, [](const SecureBytes& p, std::string_view id,
                                                                           std::uint32_t) {
      return DecoyVault::containerKey(p, id, 1);
    }));
  }
}
