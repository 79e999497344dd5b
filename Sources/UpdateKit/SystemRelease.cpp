/*
 * Decides whether a release text meets a minimum version. fileIsAtLeast passes the file's text, or
 * nothing when it cannot be opened, to isAtLeast, which trims it, splits it into numbers and
 * compares the first three.
 */
#include "UpdateKit/SystemRelease.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace kavri::SystemRelease {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Dotted decimal numbers; none when any part is empty or not all digits.
std::optional<std::vector<long long>> numbers(std::string_view text) {
  std::vector<long long> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    long long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses "7rc" and the empty check the last part of "12."; a number too large
    // for long long fails as well, and isAtLeast then answers true.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::array<long long, 3> firstThree(const std::vector<long long>& parts) {
  std::array<long long, 3> out{};
  for (std::size_t i = 0; i < out.size() && i < parts.size(); ++i) out[i] = parts[i];
  return out;
}

}  // namespace

bool isAtLeast(const std::optional<std::string_view>& release, const std::vector<int>& minimum) {
  if (!release || trimmed(*release).empty()) return false;
  const auto running = numbers(trimmed(*release));
  if (!running) return true;
  const std::vector<long long> wanted(minimum.begin(), minimum.end());
  // Arrays compare element by element, so 12.7 against 12.10 is {12,7,0} against {12,10,0} and
  // answers false. Padding makes 12 equal to 12.0.
  return firstThree(*running) >= firstThree(wanted);
}

bool fileIsAtLeast(const std::filesystem::path& releaseFile, const std::vector<int>& minimum) {
  std::ifstream in(releaseFile);
  if (!in) return isAtLeast(std::nullopt, minimum);
  std::ostringstream text;
  text << in.rdbuf();
  // The temporary string lives until this call returns, which is as long as the view is needed.
  return isAtLeast(std::string_view(text.str()), minimum);
}

}  // namespace kavri::SystemRelease
