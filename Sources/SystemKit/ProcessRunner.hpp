// One run of a tool: started by absolute path with a fixed argument list (no
// shell, no search path), a secret given only on its standard input, both
// output streams collected whole, and its status.
//
// A secret never reaches the argument list or the environment, where other
// processes could read it (/proc/PID/cmdline, /proc/PID/environ).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

struct ProcessResult {
  // The exit status; a tool ended by a signal reports 128 + the signal number.
  std::int64_t exitCode = 0;
  std::vector<std::uint8_t> stdout;
  std::vector<std::uint8_t> stderr;

  // Decoded as UTF-8, each ill-formed sequence replaced by U+FFFD.
  std::string stdoutString() const;
  std::string stderrString() const;

  bool operator==(const ProcessResult&) const = default;
};

// How one run is set up beyond its argument list.
struct ProcessOptions {
  // The bytes the tool reads on its standard input, then end of input.
  // Without them it reads the caller's own standard input, or nothing at all
  // (/dev/null) when inheritInput is false.
  std::optional<std::span<const std::uint8_t>> input;
  bool inheritInput = true;
  // LC_ALL=C in the tool's environment, so that its messages are the
  // untranslated ones a parser expects; otherwise the caller's environment
  // as it is.
  bool cLocale = false;
};

namespace ProcessRunner {

// Told, as a tool runs, each time it says that a call of its own waits on
// the disk service (FenwardenCore/ServiceWaitLines.hpp), with how many
// seconds more at most it waits. Those lines never reach the collected
// output, so its readers parse it as before.
using ServiceWaitListener = std::function<void(int secondsLeft)>;

// While it lives, the tools this thread runs tell `listen`; scopes nest,
// the innermost one hears.
class ServiceWaitScope {
 public:
  // The listener of this thread's scope, for work it hands to another
  // thread to run in a scope there.
  static ServiceWaitListener current();

  explicit ServiceWaitScope(ServiceWaitListener listen);
  ~ServiceWaitScope();
  ServiceWaitScope(const ServiceWaitScope&) = delete;
  ServiceWaitScope& operator=(const ServiceWaitScope&) = delete;

 private:
  ServiceWaitListener previous_;
};

// Runs the tool and blocks until it has exited; there is no time-out. Throws
// std::system_error when it cannot be started (also for a relative path).
// A tool that starts and fails is no error here: its status and output come
// back. Without a secret the tool inherits the caller's standard input.
ProcessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const std::optional<SecureBytes>& stdinSecret = std::nullopt);

// As run, set up as the options say.
ProcessResult runWith(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const ProcessOptions& options);

// As run, with the tool's command line only "-stdinargs": the arguments go
// first on its standard input, then the secret (FenwardenCore/
// ToolArguments.hpp). For the disk-image tool, whose arguments name the
// image and whether it is read-only, which other users would read there.
ProcessResult runWithArgumentsOnInput(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                      const std::optional<SecureBytes>& stdinSecret = std::nullopt);

}  // namespace ProcessRunner

// UTF-8 decoding that never fails (shared with the parsers of tool output).
std::string decodeUTF8Lossy(const std::uint8_t* data, std::size_t size);

}  // namespace kavri
