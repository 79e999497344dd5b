/*
 * Writes and recognises the one-line notices of a wait, and removes them from a tool's collected
 * output. strip uses parse as its test, so what it removes is exactly what parse accepts.
 */
#include "FenwardenCore/ServiceWaitLines.hpp"

#include <charconv>

namespace kavri::ServiceWaitLines {

namespace {

constexpr std::string_view kPrefix = "kavri-wait\tdisk-service\t";

}  // namespace

std::string format(int secondsLeft) { return std::string(kPrefix) + std::to_string(secondsLeft) + "\n"; }

std::optional<int> parse(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  int seconds = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), seconds);
  // The number must fill the rest of the line and not be negative: "28" is taken, while "28s",
  // "-1" and an empty rest are refused.
  if (error != std::errc() || end != line.data() + line.size() || line.empty() || seconds < 0) return std::nullopt;
  return seconds;
}

std::vector<std::uint8_t> strip(const std::vector<std::uint8_t>& output) {
  std::vector<std::uint8_t> kept;
  kept.reserve(output.size());
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = start;
    while (end < output.size() && output[end] != '\n') ++end;
    if (end < output.size()) ++end;  // the newline goes with its line
    const std::string_view line(reinterpret_cast<const char*>(output.data() + start), end - start);
    // Kept lines are copied byte for byte with their newline, and a last line without one stays
    // without one.
    if (!parse(line)) kept.insert(kept.end(), output.begin() + static_cast<std::ptrdiff_t>(start),
                                  output.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return kept;
}

}  // namespace kavri::ServiceWaitLines
