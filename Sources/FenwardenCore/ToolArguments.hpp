// A tool's arguments on its standard input instead of its command line.
// Any local user reads /proc/PID/cmdline; what a disk tool is asked to do
// (which image, read-only or not, where) would tell one drive from another
// there. The caller runs the tool with the one argument `flag` and writes
// `encode(arguments)` before anything else the tool reads on its input.
//
//   frame: "<count>\n" then each argument followed by one NUL byte
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::ToolArguments {

inline constexpr std::string_view flag = "-stdinargs";
// More than any tool is given; a frame past these is refused.
inline constexpr std::size_t maximumCount = 64;
inline constexpr std::size_t maximumBytes = 65536;

std::string encode(const std::vector<std::string>& arguments);

// Reads exactly one frame from the descriptor, byte by byte, so that what
// follows it (a passphrase, a key) stays unread for the tool. Throws
// std::invalid_argument for a frame of another shape or an early end.
std::vector<std::string> read(int fd);

}  // namespace kavri::ToolArguments
