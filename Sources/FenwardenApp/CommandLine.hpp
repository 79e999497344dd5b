// What the command line asks of the program, decided before the toolkit
// starts: the options that need no display (help, version, lock-all) are
// answered without one, and a start with no display named ends with a
// sentence instead of the toolkit's abort. Pure, so tests drive it with
// tables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::CommandLine {

enum class Request { run, lockAll, help, version, unknownOption };

// Our options and the toolkit's standard ones (-platform, -style...), which
// are left to it; any other option is refused. --help, -h and --version
// come before anything else.
Request requestOf(const std::vector<std::string_view>& arguments);
// The first option that is neither ours nor the toolkit's; none when all are.
std::optional<std::string> unknownOption(const std::vector<std::string_view>& arguments);

// The usage text of --help.
std::string helpText();

// Why no window can open here, or nothing when a display (or a toolkit
// platform) is named: by -platform, QT_QPA_PLATFORM, WAYLAND_DISPLAY or
// DISPLAY. environment answers getenv's question ("" for unset).
std::optional<std::string> missingDisplay(const std::vector<std::string_view>& arguments,
                                          const std::function<std::string(const char*)>& environment);

}  // namespace kavri::CommandLine
