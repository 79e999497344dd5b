/*
 * Checks how a vault master key is wrapped into header unlockers and opened again, and which
 * unlockers a header may lose or gain. The wrapping tests build an unlocker from a secret, a vault
 * id and a master key, then unwrap it with the same or altered inputs and compare the key or the
 * error. Fixed vectors pin the stored format, while the other wrapping tests use fresh random
 * keys. The revocation and numbering tests need no cryptography: they run tables of small headers
 * through one function each.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/VaultCrypto.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// The letter case matters: the failure table passes the same id in capitals and expects the unwrap
// to fail.
constexpr std::string_view kVaultID = "6f1d2c3e-8a9b-4c5d-9e0f-1a2b3c4d5e6f";

// Turns a thrown FenwardenError into a value that a test can compare. An empty result means the
// body threw nothing, so comparing it with an expected error fails. Exceptions of other types are
// not caught here and reach the test itself.
std::optional<FenwardenError> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const FenwardenError& e) {
    return e;
  }
  return std::nullopt;
}

// gtest builds a new fixture for each test, so vmk and secret differ from test to test, while
// credential and salt stay fixed.
struct KeyUnlockerFixture : ::testing::Test {
  SecureBytes vmk = KeyHierarchy::generateVMK();
  SecureBytes secret = SecureBytes::random(32);
  std::vector<std::uint8_t> credential = fromHex("a1f21ceeaab95adb242958711c60b9f0");
  std::vector<std::uint8_t> salt = std::vector<std::uint8_t>(32, 0x11);

  // Only the type varies between calls. The HKDF salt and the nonce are not passed in, so
  // makeFidoUnlocker has to supply them itself.
  Unlocker make(UnlockerType type = UnlockerType::fido2HmacSecret) {
    return VaultCrypto::makeFidoUnlocker("u-01", "First key", credential, salt, secret, vmk, kVaultID,
                                         "2024-05-01T10:00:00Z", type);
  }
};

// Fills in just the vault id and each unlocker's id and type, in the given order. These headers
// suit canRevoke and nextFidoUnlockerID, but nothing in them can be unwrapped.
Header headerWith(std::vector<std::pair<std::string, UnlockerType>> unlockers) {
  Header h;
  h.vaultID = std::string(kVaultID);
  for (auto& [id, type] : unlockers) {
    Unlocker u;
    u.id = id;
    u.type = type;
    h.unlockers.push_back(u);
  }
  return h;
}

constexpr auto kKey = UnlockerType::fido2HmacSecret;
constexpr auto kPhrase = UnlockerType::recoveryPhrase;

}  // namespace

// Made with an independent implementation of the wrapping format; these bytes
// must keep opening, or drives already written would be lost.
TEST(VaultCrypto, FrozenUnlockersOfTheHeaderFormatStillOpen) {
  Unlocker key;
  key.id = "u-01";
  key.credentialID = "wP_uwP_uwP_uwP_uwP_u";
  key.hkdfSalt = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
  key.wrappedVMK = {"CgoKCgoKCgoKCgoK", "_i07cvVSTT7j5lFn3szaiEn22SPjBeDeRE3_Jpq0tOUkZMVbE1OcpjR-iHBsFVUz"};
  std::vector<std::uint8_t> secretBytes(32);
  // The secret is the bytes 0, 1, 2 up to 31. It has to be fixed, because the stored ciphertext
  // opens with this one value.
  for (std::size_t i = 0; i < 32; ++i) secretBytes[i] = static_cast<std::uint8_t>(i);
  // EXPECT_TRUE around the comparison prints only the expression when it fails, not the key bytes.
  EXPECT_TRUE(VaultCrypto::unwrapVMK(key, SecureBytes(secretBytes), kVaultID) == filled(32, 0x77));

  Unlocker phrase;
  phrase.id = "u-recovery";
  phrase.type = UnlockerType::recoveryPhrase;
  phrase.hkdfSalt = "gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8";
  phrase.wrappedVMK = {"CwsLCwsLCwsLCwsL", "dHFh_wIbwpXATK1hP24xLXIIPibCdwfwad8Ry4t6Ae6qgpiX8lhzLPlUgXfJG1zO"};
  // The recovery path takes the 32 raw entropy bytes, not the words of a phrase. It must yield the
  // same master key as the vector above.
  const auto entropy = fromHex("68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c");
  EXPECT_TRUE(VaultCrypto::unwrapVMKWithRecovery(phrase, SecureBytes(entropy), kVaultID) == filled(32, 0x77));
}

TEST_F(KeyUnlockerFixture, MadeUnlockerCarriesEveryFieldAndOpensWithItsSecret) {
  for (auto type : {UnlockerType::fido2HmacSecret, UnlockerType::fido2PRF}) {
    const Unlocker u = make(type);
    EXPECT_EQ(u.id, "u-01");
    EXPECT_EQ(u.type, type);
    EXPECT_EQ(u.label, "First key");
    EXPECT_EQ(u.rpID, std::string(Header::rpID));
    EXPECT_EQ(u.credentialID, Base64URL::encode(credential));
    EXPECT_EQ(u.salt, Base64URL::encode(salt));
    // The HKDF salt is made inside the call, so its value cannot be predicted and only its decoded
    // length is checked.
    EXPECT_EQ(Base64URL::decode(u.hkdfSalt)->size(), 32u);
    EXPECT_EQ(u.wrappedVMK.nonce.size(), 16u);
    // 64 unpadded base64url characters are 48 bytes: the 32-byte key followed by the 16-byte GCM
    // tag. Likewise the 16 characters of the nonce are 12 bytes.
    EXPECT_EQ(u.wrappedVMK.ciphertextAndTag.size(), 64u);
    EXPECT_EQ(u.createdAt, "2024-05-01T10:00:00Z");
    EXPECT_TRUE(u.extra.empty());
    EXPECT_TRUE(VaultCrypto::unwrapVMK(u, secret, kVaultID) == vmk);
  }
}

// Both unlockers come from identical arguments, so the differences can only come from values
// chosen afresh inside each call. Reusing a nonce under one key would break GCM's guarantees.
TEST_F(KeyUnlockerFixture, TwoWrappingsOfTheSameKeyShareNothingButTheInputs) {
  const Unlocker a = make();
  const Unlocker b = make();
  EXPECT_NE(a.hkdfSalt, b.hkdfSalt);
  EXPECT_NE(a.wrappedVMK.nonce, b.wrappedVMK.nonce);
  EXPECT_NE(a.wrappedVMK.ciphertextAndTag, b.wrappedVMK.ciphertextAndTag);
}

TEST(VaultCrypto, RecoveryUnlockerHoldsNoKeyFieldsAndOpensWithTheEntropy) {
  const SecureBytes vmk = KeyHierarchy::generateVMK();
  const SecureBytes entropy = SecureBytes::random(32);
  const Unlocker u = VaultCrypto::makeRecoveryUnlocker("u-recovery", entropy, vmk, kVaultID, "2024-05-01T10:00:00Z");
  EXPECT_EQ(u.type, UnlockerType::recoveryPhrase);
  // These fields are optionals, so the check is for absence: a field that is present but holds an
  // empty string would fail it too.
  EXPECT_FALSE(u.label || u.rpID || u.credentialID || u.salt);
  EXPECT_EQ(u.createdAt, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(VaultCrypto::unwrapVMKWithRecovery(u, entropy, kVaultID) == vmk);
  // A recovery unlocker has no credential id, so the key path refuses it as damaged.
  EXPECT_EQ(failureOf([&] { (void)VaultCrypto::unwrapVMK(u, entropy, kVaultID); }),
            FenwardenError::headerCorrupt(false));
}

// Two errors are kept apart. Text that is missing or does not decode gives headerCorrupt, while
// text that decodes but does not open the key gives unwrapFailed. A nonce of "AAAA" decodes to
// three bytes, so it falls in the second group despite its wrong length, whereas "A" is no
// possible base64url length and falls in the first.
TEST_F(KeyUnlockerFixture, UnwrapFailuresSayWhetherTheHeaderOrTheSecretIsWrong) {
  const Unlocker good = make();
  const auto corrupt = FenwardenError::headerCorrupt(false);
  const auto wrong = FenwardenError::unwrapFailed();
  // Works on a copy of the good unlocker, so one row's damage never reaches another row.
  auto edited = [&](auto change) {
    Unlocker u = good;
    change(u);
    return u;
  };
  struct Case {
    const char* name;
    Unlocker unlocker;
    SecureBytes secret;
    std::string vaultID;
    FenwardenError expected;
    bool viaRecovery = false;
  };
  const Case cases[] = {
      {"drive id in another case", good, secret, "6F1D2C3E-8A9B-4C5D-9E0F-1A2B3C4D5E6F", wrong},
      {"another drive id", good, secret, "other", wrong},
      {"another credential id", edited([](Unlocker& u) { u.credentialID = "AAAA"; }), secret, std::string(kVaultID),
       wrong},
      {"another secret", good, SecureBytes::random(32), std::string(kVaultID), wrong},
      {"changed ciphertext", edited([](Unlocker& u) {
         // Swap for another letter of the alphabet: flipping a bit could leave it.
         char& c = u.wrappedVMK.ciphertextAndTag[5];
         // 'A' becomes 'B' and anything else becomes 'A', so the character always changes and the
         // text still decodes. That keeps this row a failed unwrap and not a corrupt header.
         c = c == 'A' ? 'B' : 'A';
       }), secret,
       std::string(kVaultID), wrong},
      {"changed hkdf salt", edited([](Unlocker& u) { u.hkdfSalt[0] = u.hkdfSalt[0] == 'A' ? 'B' : 'A'; }), secret,
       std::string(kVaultID), wrong},
      {"short nonce", edited([](Unlocker& u) { u.wrappedVMK.nonce = "AAAA"; }), secret, std::string(kVaultID), wrong},
      {"ciphertext under 16 bytes", edited([](Unlocker& u) { u.wrappedVMK.ciphertextAndTag = "AAAAAAAAAAAAAAAAAAAA"; }),
       secret, std::string(kVaultID), wrong},
      {"key unlocker opened as recovery", good, secret, std::string(kVaultID), wrong, true},
      {"credential id removed", edited([](Unlocker& u) { u.credentialID.reset(); }), secret, std::string(kVaultID),
       corrupt},
      {"credential id not base64url", edited([](Unlocker& u) { u.credentialID = "a b"; }), secret,
       std::string(kVaultID), corrupt},
      {"hkdf salt not base64url", edited([](Unlocker& u) { u.hkdfSalt = "*"; }), secret, std::string(kVaultID),
       corrupt},
      {"nonce not base64url", edited([](Unlocker& u) { u.wrappedVMK.nonce = "A"; }), secret, std::string(kVaultID),
       corrupt},
      {"ciphertext not base64url", edited([](Unlocker& u) { u.wrappedVMK.ciphertextAndTag += "="; }), secret,
       std::string(kVaultID), corrupt},
  };
  for (const auto& c : cases) {
    const auto failure = failureOf([&] {
      if (c.viaRecovery) {
        (void)VaultCrypto::unwrapVMKWithRecovery(c.unlocker, c.secret, c.vaultID);
      } else {
        (void)VaultCrypto::unwrapVMK(c.unlocker, c.secret, c.vaultID);
      }
    });
    // An unwrap that succeeds leaves failure empty, which equals neither error, so a row cannot
    // pass by opening the key.
    EXPECT_EQ(failure, c.expected) << c.name;
  }
}

TEST(VaultCrypto, WrappedKeyTextRoundTripsTheBox) {
  // The bytes fb ff 00 split into the six-bit values 62, 63, 60 and 0, giving "-_8A". They
  // exercise both characters in which base64url differs from plain base64, where the text would be
  // "+/8A".
  Crypto::GCMBox box{fromHex("000102030405060708090a0b"), fromHex("fbff00")};
  const WrappedKey text = VaultCrypto::wrappedKey(box);
  EXPECT_EQ(text.nonce, "AAECAwQFBgcICQoL");
  EXPECT_EQ(text.ciphertextAndTag, "-_8A");
  EXPECT_EQ(VaultCrypto::toBox(text), box);
  // The nonce "AAAA" decodes, so the error comes from the single character "Y" in the ciphertext.
  EXPECT_EQ(failureOf([] { (void)VaultCrypto::toBox({"AAAA", "Y"}); }), FenwardenError::headerCorrupt(false));
}

// One rule fits every row: after the removal, a recovery phrase and at least one other unlocker
// must remain. An id that matches nothing removes nothing, so "u-09" is allowed on a header that
// already meets the rule, but "u-01" is refused on an empty one. Ids compare by exact case, which
// makes "U-01" such an unmatched id.
TEST(VaultCrypto, CanRevokeKeepsTheRecoveryPhraseAndOneMoreWay) {
  struct Case {
    Header header;
    std::string removing;
    bool allowed;
  };
  const Case cases[] = {
      {headerWith({{"u-01", kKey}, {"u-recovery", kPhrase}}), "u-01", false},
      {headerWith({{"u-01", kKey}, {"u-02", kKey}, {"u-recovery", kPhrase}}), "u-02", true},
      {headerWith({{"u-01", kKey}, {"u-02", kKey}, {"u-recovery", kPhrase}}), "u-recovery", false},
      {headerWith({{"u-01", kKey}, {"u-02", kKey}, {"u-03", kKey}}), "u-01", false},
      {headerWith({{"u-01", kKey}, {"u-recovery", kPhrase}}), "u-09", true},
      {headerWith({{"u-01", kKey}, {"u-recovery", kPhrase}}), "U-01", true},
      {headerWith({}), "u-01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VaultCrypto::canRevoke(c.header, c.removing), c.allowed) << c.removing;
  }
}

// The number after "u-" is read as a signed integer, and the largest one plus one is padded to at
// least two digits: "u-007" leads to "u-08" and "u-99" to "u-100". Gaps are not filled, so "u-07"
// with "u-01" gives "u-08". Ids with another prefix, stray spaces or a number too large to hold
// are passed over, and numbering starts at "u-01" when none counts.
TEST(VaultCrypto, NextKeyIdFollowsTheLargestNumberedOne) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  };
  const Case cases[] = {
      {{}, "u-01"},
      {{"u-01", "u-recovery"}, "u-02"},
      {{"u-07", "u-01"}, "u-08"},
      {{"u-99"}, "u-100"},
      {{"key-3"}, "u-01"},
      {{"u-+4"}, "u-05"},
      {{"u--4"}, "u-01"},
      {{"u-+-4"}, "u-01"},
      {{"u-"}, "u-01"},
      {{"u-1 "}, "u-01"},
      {{"u- 1"}, "u-01"},
      {{"U-05"}, "u-01"},
      {{"u-007"}, "u-08"},
      {{"u-99999999999999999999"}, "u-01"},
      {{"u-9223372036854775806"}, "u-9223372036854775807"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, UnlockerType>> unlockers;
    // Each id gets the key type, even "u-recovery", so that one is passed over because of its text
    // and not its type.
    for (const auto& id : c.ids) unlockers.emplace_back(id, kKey);
    EXPECT_EQ(VaultCrypto::nextFidoUnlockerID(headerWith(unlockers)), c.next) << ::testing::PrintToString(c.ids);
  }
  // This is the largest signed 64-bit value. It parses, unlike the twenty-digit id in the table,
  // but has no successor, so the call must throw instead of wrapping round.
  EXPECT_THROW((void)VaultCrypto::nextFidoUnlockerID(headerWith({{"u-9223372036854775807", kKey}})),
               std::overflow_error);
}
