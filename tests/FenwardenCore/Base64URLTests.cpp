/*
 * Pins the Base64URL codec from both sides: encode has one exact output, while decode accepts
 * several spellings of the same bytes and reports bad text through an empty optional. The last
 * test feeds encode into decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FenwardenCore/Base64URL.hpp"

using kavri::Base64URL::decode;
using kavri::Base64URL::encode;
using Bytes = std::vector<std::uint8_t>;

TEST(Base64URL, EncodesUnpaddedWithTheUrlAlphabet) {
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{'a', 'b', 'c'}, "YWJj"},
      {{0xFB}, "-w"},
      {{0xFF, 0xFF}, "__8"},
      {Bytes(32, 0), std::string(43, 'A')},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out);
}

TEST(Base64URL, DecodesLeniently_PaddingAndStandardAlphabetAccepted) {
  const struct {
    std::string in;
    Bytes out;
  } cases[] = {
      {"YQ", {'a'}},        {"-w", {0xFB}},        {"__8", {0xFF, 0xFF}}, {"YQ==", {'a'}},
      {"YQ=", {'a'}},       {"+w", {0xFB}},        {"//8", {0xFF, 0xFF}}, {"", {}},
      {"YWJj", {'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Base64URL, RejectsWhatPaddingCannotRepairOrOutsideTheAlphabet) {
  // A lone character carries 6 bits, too few for a byte, so "Y" and "YWJjZ" fail. "YWJj=" fails
  // because its group of four is already complete.
  for (const char* bad : {"Y", "YWJj\n", " YQ", "YQ===", "Y=Q=", "YWJjZ", "YW*j", "=", "YWJj="})
    EXPECT_FALSE(decode(bad).has_value()) << bad;
}

TEST(Base64URL, RoundTripsEveryLength) {
  Bytes data;
  // Lengths 0 to 69 reach each remainder modulo 3 many times.
  for (int n = 0; n < 70; ++n) {
    auto back = decode(encode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}
