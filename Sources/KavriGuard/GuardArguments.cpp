/*
 * Turns the guard's one argument into a process id, and accepts it only when parsing, range and
 * the comparison with the current parent all agree.
 */
#include "KavriGuard/GuardArguments.hpp"

#include <limits>

namespace kavri::GuardArguments {

std::optional<std::int32_t> parseDecimalInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  // Accumulated as a magnitude in 64 bits and checked after every digit, so a
  // long run of digits can never wrap.
  constexpr std::int64_t maxMagnitude = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > maxMagnitude) return std::nullopt;
  }
  // The magnitude limit is 2147483648, which only a minus sign makes representable: "-2147483648"
  // parses, "2147483648" is refused here.
  if (!negative && magnitude == maxMagnitude) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<pid_t> parentPid(std::span<const std::string_view> arguments, pid_t currentParent) {
  if (arguments.size() != 2) return std::nullopt;
  const auto value = parseDecimalInt32(arguments[1]);
  // The test for 1 matters even when currentParent is 1, as after re-parenting to init: "1" would
  // match but is refused.
  if (!value || *value <= 1 || *value != currentParent) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace kavri::GuardArguments
