// Loc.t: fills a printf-style template ("%d" for integers, "%@" for text,
// "%%" for a percent sign). It translates nothing: every text is English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavri::Loc {

using Arg = std::variant<std::int64_t, std::string>;
std::string t(std::string_view format, const std::vector<Arg>& args = {});

}  // namespace kavri::Loc
