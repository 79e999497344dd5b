/*
 * Checks how the guard reads its command line, in two tables: the parsing of decimal text into 32
 * bits, and the choice of a parent id from the arguments. The second rests on the first, adding
 * rules on the argument count and on the process that is the parent now.
 */
#include "KavriGuard/GuardArguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kavri {
namespace {

TEST(GuardArguments, DecimalTextTable) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
  };
  // Both 32-bit limits are paired with the first value beyond them. The lowest is written as
  // -2147483647 - 1 because 2147483648, before the minus applies, does not fit a 32-bit int.
  const Case cases[] = {
      {"4242", 4242},
      {"+4242", 4242},
      {"-4242", -4242},
      {"0007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"１２", std::nullopt},  // full-width digits are not decimal digits here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuardArguments::parseDecimalInt32(c.text), c.value) << '"' << c.text << '"';
  }
}

// The last three rows match the current parent exactly, so nothing but the above-one rule can
// refuse them.
TEST(GuardArguments, OnlyTheCurrentParentAboveOneIsAccepted) {
  constexpr pid_t parent = 4242;
  struct Case {
    std::vector<std::string_view> arguments;
    pid_t currentParent;
    std::optional<pid_t> result;
  };
  const Case cases[] = {
      {{"KavriGuard", "4242"}, parent, parent},
      {{"KavriGuard", "+4242"}, parent, parent},
      {{"KavriGuard"}, parent, std::nullopt},
      {{}, parent, std::nullopt},
      {{"KavriGuard", "4242", "4242"}, parent, std::nullopt},
      {{"KavriGuard", "4243"}, parent, std::nullopt},
      {{"KavriGuard", "-4242"}, parent, std::nullopt},
      {{"KavriGuard", "4242 "}, parent, std::nullopt},
      // Already re-parented to init: 1 is refused even though it matches.
      {{"KavriGuard", "1"}, 1, std::nullopt},
      {{"KavriGuard", "0"}, 0, std::nullopt},
      {{"KavriGuard", "-5"}, -5, std::nullopt},
  };
  for (const auto& c : cases) {
    // The label needs a second argument, which the shortest rows lack.
    EXPECT_EQ(GuardArguments::parentPid(c.arguments, c.currentParent), c.result)
        << (c.arguments.size() > 1 ? c.arguments[1] : "(none)");
  }
}

}  // namespace
}  // namespace kavri
