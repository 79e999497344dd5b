// Runs a system tool by absolute path with an argument list (never a shell),
// optionally feeding bytes to its standard input, and collects its status and
// both outputs, through the programs' own process runner (SystemKit). Tools
// run with LC_ALL=C so that their output can be parsed, and with nothing on
// their standard input unless bytes are given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavri::diskimage {

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
  // Standard error, else standard output, trimmed: the text to show for a
  // failure.
  std::string message() const;
};

// Throws failed when the tool cannot be started.
CommandResult runCommand(const std::string& path, const std::vector<std::string>& arguments,
                         std::optional<std::span<const std::uint8_t>> input = std::nullopt);

// The first of the usual places where the tool exists, for tools whose path
// differs between distributions (/sbin or /usr/sbin, /bin or /usr/bin).
std::string systemTool(const std::string& name);

// The text as one word of a shell command line: as it is when the shell
// reads it so, else in single quotes (a path with spaces, say).
std::string shellQuoted(const std::string& text);

}  // namespace kavri::diskimage
