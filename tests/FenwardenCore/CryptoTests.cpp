/*
 * Holds the crypto primitives to published vectors and to their failure rules. HKDF, GCM opening
 * and SHA-256 are compared with fixed results, while sealing, which draws a random nonce, is
 * checked by sizes, by difference and by opening the box again. Two kinds of failure are kept
 * apart: a box that does not open throws a FenwardenError, and a key of the wrong length ends the
 * process.
 */
#include <gtest/gtest.h>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/FenwardenError.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// The HKDF info is passed as text, but the vectors use arbitrary bytes. Building the string from a
// range keeps a zero byte that a C string would stop at.
std::string infoOf(std::string_view hex) {
  const auto bytes = fromHex(hex);
  return {bytes.begin(), bytes.end()};
}

// Turns the expected throw into a code that can be compared. If the box opens, the test is marked
// as failed and the returned code is one the caller does not expect.
FenwardenError::Code openFailure(const SecureBytes& key, const Crypto::GCMBox& box, std::span<const std::uint8_t> aad) {
  try {
    (void)Crypto::gcmOpen(key, box, aad);
  } catch (const FenwardenError& e) {
    return e.code();
  }
  ADD_FAILURE() << "box opened";
  return FenwardenError::Code::cancelled;
}

}  // namespace

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Crypto, HkdfMatchesTheRfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // An empty salt stands for HashLen zero bytes.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto okm = fromHex(c.okm);
    // The output length comes from the expected value: 42, 82 and 42 bytes. All exceed the 32
    // bytes of one SHA-256 block, so the expansion has to chain two or three blocks.
    const SecureBytes out = Crypto::hkdfSHA256(secretOf(fromHex(c.ikm)), fromHex(c.salt), infoOf(c.info), okm.size());
    EXPECT_EQ(toHex(out.bytes()), c.okm);
  }
}

// Test case 16 of the published GCM test vectors (McGrew and Viega): AES-256, a 96-bit
// IV and additional data. It pins the box layout: ciphertext, then the tag.
TEST(Crypto, GcmOpenReadsThePublishedVectorInBoxLayout) {
  const SecureBytes key = secretOf(fromHex("fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647"));
  Crypto::GCMBox box;
  box.nonce = fromHex("cafebabefacedbaddecaf888");
  // The last 16 bytes, from 76fc on, are the tag. The 60 bytes before it are three AES blocks and
  // a part of 12 bytes, so an incomplete last block is covered as well.
  box.ciphertextAndTag = fromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9"
      "f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  const auto aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const SecureBytes plain = Crypto::gcmOpen(key, box, aad);
  EXPECT_EQ(
      toHex(plain.bytes()),
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b39");
}

TEST(Crypto, SealUsesAFreshNonceAndOpensBack) {
  const SecureBytes key = SecureBytes::random(32);
  const SecureBytes plain = filled(32, 0x5a);
  const auto aad = bytesOf("vault");
  const auto a = Crypto::gcmSeal(key, plain, aad);
  const auto b = Crypto::gcmSeal(key, plain, aad);
  EXPECT_EQ(a.nonce.size(), 12u);
  // GCM keeps the length of the plaintext, so 32 bytes and a tag of 16 make 48.
  EXPECT_EQ(a.ciphertextAndTag.size(), 48u);
  EXPECT_NE(a.nonce, b.nonce);
  // Key, plaintext and additional data are the same in both calls, so only the fresh nonce can
  // make the ciphertexts differ. Repeating a nonce under one GCM key would break its protection.
  EXPECT_NE(a.ciphertextAndTag, b.ciphertextAndTag);
  EXPECT_TRUE(Crypto::gcmOpen(key, a, aad) == plain);
  EXPECT_TRUE(Crypto::gcmOpen(key, b, aad) == plain);
  // No AAD at all is a valid choice too.
  EXPECT_TRUE(Crypto::gcmOpen(key, Crypto::gcmSeal(key, plain, {}), {}) == plain);
}

TEST(Crypto, EveryDamagedBoxFailsAsUnwrapFailed) {
  const SecureBytes key = SecureBytes::random(32);
  const auto aad = bytesOf("vault-a");
  const auto good = Crypto::gcmSeal(key, filled(32, 1), aad);

  struct Case {
    const char* name;
    Crypto::GCMBox box;
    std::vector<std::uint8_t> aad;
    SecureBytes key;
  };
  // Applies one change to a copy, so good stays intact and each row has a single cause of failure.
  auto with = [&](auto change) {
    Crypto::GCMBox b = good;
    change(b);
    return b;
  };
  // The rows cover both paths to a refusal: sizes that cannot be a box, such as 15 bytes when the
  // tag alone needs 16, and well-formed boxes that fail authentication. "tag only" has a valid
  // size but has lost its ciphertext. All must give the same code, so a caller cannot tell the
  // causes apart.
  const Case cases[] = {
      {"wrong key", good, aad, SecureBytes::random(32)},
      {"wrong aad", good, bytesOf("vault-b"), key},
      {"flipped ciphertext", with([](auto& b) { b.ciphertextAndTag[0] ^= 1; }), aad, key},
      {"flipped tag", with([](auto& b) { b.ciphertextAndTag.back() ^= 0x80; }), aad, key},
      {"flipped nonce", with([](auto& b) { b.nonce[11] ^= 1; }), aad, key},
      {"nonce of 11 bytes", with([](auto& b) { b.nonce.pop_back(); }), aad, key},
      {"nonce of 13 bytes", with([](auto& b) { b.nonce.push_back(0); }), aad, key},
      {"empty nonce", with([](auto& b) { b.nonce.clear(); }), aad, key},
      {"15 bytes", with([](auto& b) { b.ciphertextAndTag.resize(15); }), aad, key},
      {"tag only",
       with([](auto& b) { b.ciphertextAndTag.erase(b.ciphertextAndTag.begin(), b.ciphertextAndTag.end() - 16); }), aad,
       key},
      {"empty", with([](auto& b) { b.ciphertextAndTag.clear(); }), aad, key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openFailure(c.key, c.box, c.aad), FenwardenError::Code::unwrapFailed) << c.name;
  }
}

TEST(CryptoDeathTest, AKeyOfTheWrongLengthStopsTheProcess) {
  // Sealed with a proper key, so that the second death below can come only from the 33-byte key.
  // EXPECT_DEATH runs its statement in a child process and matches the text against what that
  // process writes to stderr.
  const auto box = Crypto::gcmSeal(SecureBytes::random(32), filled(8, 1), {});
  EXPECT_DEATH((void)Crypto::gcmSeal(SecureBytes::random(31), filled(8, 1), {}), "32 bytes");
  EXPECT_DEATH((void)Crypto::gcmOpen(SecureBytes::random(33), box, {}), "32 bytes");
}

TEST(Crypto, Sha256OfAbc) {
  EXPECT_EQ(toHex(Crypto::sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
