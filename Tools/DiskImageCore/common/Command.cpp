/*
 * Starts system tools through ProcessRunner and turns what comes back into a CommandResult. A tool
 * that runs and fails is not an exception here: the caller checks ok() and shows message(). Only a
 * failure to start one, or to find it in systemTool, is thrown.
 */
#include "DiskImageCore/common/Command.hpp"

#include <unistd.h>

#include <system_error>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "SystemKit/ProcessRunner.hpp"

namespace kavri::diskimage {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but white space ends here; substr would throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string CommandResult::message() const {
  auto text = trim(err);
  return text.empty() ? trim(out) : text;
}

CommandResult runCommand(const std::string& path, const std::vector<std::string>& arguments,
                         std::optional<std::span<const std::uint8_t>> input) {
  // A system tool reads nothing but what it is given, and speaks the
  // untranslated messages the callers look for.
  ProcessOptions options;
  options.input = input;
  options.inheritInput = false;
  options.cLocale = true;
  try {
    const auto result = ProcessRunner::runWith(path, arguments, options);
    return CommandResult{static_cast<int>(result.exitCode), textOf(result.stdout), textOf(result.stderr)};
  } catch (const std::system_error&) {
    throw DiskImageError(ErrorKind::failed, "cannot start " + path);
  }
}

std::string systemTool(const std::string& name) {
  // The order decides which one wins when a tool exists in several folders.
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw DiskImageError(ErrorKind::failed, "the system tool " + name + " is not installed");
}

std::string shellQuoted(const std::string& text) {
  // Empty text must be quoted too, or the word would vanish from the command line.
  if (!text.empty() &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,@%") == std::string::npos)
    return text;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each closes them, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace kavri::diskimage
