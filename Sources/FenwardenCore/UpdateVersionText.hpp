// Dotted runs of ASCII digits, as version numbers and minimum system versions
// are written in update manifests.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kavri::detail {

// Reads "[0-9]{1,9}(\.[0-9]{1,9}){minParts-1,maxParts-1}" matched against the
// whole text; none when it does not match.
std::optional<std::vector<int>> parseDottedNumbers(std::string_view text, std::size_t minParts, std::size_t maxParts);

}  // namespace kavri::detail
