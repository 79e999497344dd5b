// The guard's command line: the program path and the parent application's
// process id, nothing else. Pure, so every refusal is tested from a table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavri::GuardArguments {

// An optional single '+' or '-' and one or more ASCII digits, nothing else (no
// blanks), within the signed 32-bit range.
std::optional<std::int32_t> parseDecimalInt32(std::string_view text);

// The parent's id when `arguments` (program path included) is exactly the path
// and one number that is above 1 and equals `currentParent`; nothing otherwise.
std::optional<pid_t> parentPid(std::span<const std::string_view> arguments, pid_t currentParent);

}  // namespace kavri::GuardArguments
