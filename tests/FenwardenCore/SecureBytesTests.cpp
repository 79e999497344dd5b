/*
 * Checks how a secret buffer is shared, wiped, compared and filled with random bytes. A release
 * hook lets the first test look at the buffer's content at the moment it is given up. Lengths and
 * sources that make no sense have to end the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/SecureBytes.hpp"

using kavri::SecureBytes;

namespace {
std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Counting from 1 keeps zero out of the short buffers used here, so an all-zero result can only
  // come from wiping.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return v;
}
}  // namespace

TEST(SecureBytes, CopiesShareOneBufferThatIsWipedOnceWhenTheLastHolderGoes) {
  int releases = 0;
  bool allZero = false;
  SecureBytes::setReleaseHookForTesting([&](std::span<const std::uint8_t> b) {
    ++releases;
    allZero = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  });
  {
    SecureBytes a(ramp(32));
    {
      SecureBytes b = a;  // NOLINT: a shared holder
      EXPECT_EQ(a.useCount(), 2);
      EXPECT_EQ(b.bytes().data(), a.bytes().data());
    }
    EXPECT_EQ(releases, 0);
  }
  // The hook holds references to this test's locals, so it has to be taken out before they go.
  SecureBytes::setReleaseHookForTesting({});
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(allZero);
}

TEST(SecureBytes, ZeroizeKeepsLengthAndIsRepeatable) {
  SecureBytes s(ramp(16));
  s.zeroize();
  EXPECT_EQ(s.count(), 16);
  EXPECT_TRUE(std::all_of(s.bytes().begin(), s.bytes().end(), [](auto x) { return x == 0; }));
  s.zeroize();
  EXPECT_EQ(s.count(), 16);
}

TEST(SecureBytes, EqualityComparesContentAndLength) {
  auto base = ramp(32);
  auto last = base;
  last.back() ^= 1;
  EXPECT_TRUE(SecureBytes(base) == SecureBytes(base));
  EXPECT_FALSE(SecureBytes(base) == SecureBytes(last));
  // The shorter buffer is a prefix of the longer one, so only the length tells them apart.
  EXPECT_FALSE(SecureBytes(ramp(31)) == SecureBytes(ramp(32)));
}

TEST(SecureBytes, RandomBuffersDifferAndHaveTheAskedLength) {
  auto a = SecureBytes::random(32);
  auto b = SecureBytes::random(32);
  EXPECT_EQ(a.count(), 32);
  EXPECT_FALSE(a == b);
}

TEST(SecureBytesDeathTest, NonPositiveLengthsAndEmptySourcesStopTheProcess) {
  EXPECT_DEATH(SecureBytes(0), "length must be positive");
  EXPECT_DEATH(SecureBytes(-4), "length must be positive");
  EXPECT_DEATH(SecureBytes(std::vector<std::uint8_t>{}), "empty source");
  EXPECT_DEATH(kavri::Randomness::bytes(-1), "negative count");
}

TEST(Randomness, ZeroCountGivesAnEmptyList) { EXPECT_TRUE(kavri::Randomness::bytes(0).empty()); }
