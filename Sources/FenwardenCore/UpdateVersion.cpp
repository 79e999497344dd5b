/*
 * Reads, prints and hashes three-part version numbers. parseDottedNumbers does the strict reading
 * and is shared with the manifest's minimum system version, which allows a different number of
 * parts.
 */
#include "FenwardenCore/UpdateVersion.hpp"

#include "FenwardenCore/UpdateVersionText.hpp"

namespace kavri {

namespace detail {

std::optional<std::vector<int>> parseDottedNumbers(std::string_view text, std::size_t minParts, std::size_t maxParts) {
  constexpr std::size_t kMaxDigits = 9;  // so every part fits an int
  std::vector<int> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The count is checked before the digit is added, so value never exceeds 999999999 and
      // cannot overflow.
      if (++digits > kMaxDigits) return std::nullopt;
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // Refuses an empty text and an empty part, as in "1..2" or "1.2.".
    if (digits == 0) return std::nullopt;
    parts.push_back(value);
    if (parts.size() > maxParts) return std::nullopt;
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  if (parts.size() < minParts) return std::nullopt;
  return parts;
}

}  // namespace detail

std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
  const auto parts = detail::parseDottedNumbers(text, 3, 3);
  if (!parts) return std::nullopt;
  return UpdateVersion{(*parts)[0], (*parts)[1], (*parts)[2]};
}

std::string UpdateVersion::description() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace kavri

std::size_t std::hash<kavri::UpdateVersion>::operator()(const kavri::UpdateVersion& v) const noexcept {
  std::size_t h = std::hash<int>{}(v.major);
  h = h * 1000003U ^ std::hash<int>{}(v.minor);
  h = h * 1000003U ^ std::hash<int>{}(v.patch);
  return h;
}
