#include "DiskImageCore/common/ToolMain.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/helper/HelperLauncher.hpp"
#include "FenwardenCore/ToolArguments.hpp"
#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

namespace {

// "<tool>: <words>" on standard error, after what was written to standard
// output; the kind's status for the caller.
int failedWith(std::string_view name, const std::exception& error, ErrorKind kind) {
  std::cout.flush();
  std::cerr << name << ": " << error.what() << std::endl;
  return ToolContract::statusOf(kind);
}

}  // namespace

int runTool(std::string_view name, int argc, char** argv,
            const std::function<int(const std::vector<std::string>& arguments)>& body) {
  // A tool that feeds another tool's input must see a closed pipe as an
  // error, not die of it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    // With the one flag, the arguments come first on standard input: the
    // command line then says nothing of the image or how it is used.
    if (arguments.size() == 1 && arguments.front() == ToolArguments::flag) {
      try {
        arguments = ToolArguments::read(STDIN_FILENO);
      } catch (const std::invalid_argument& error) {
        throw DiskImageError(ErrorKind::usage, error.what());
      }
    }
    const int status = body(arguments);
    // Done: the helpers it started stay.
    if (status == 0) confirmStartedHelpers();
    std::cout.flush();
    return status;
  } catch (const DiskImageError& error) {
    return failedWith(name, error, error.kind());
  } catch (const std::system_error& error) {
    // A file system call of the standard library: its errno decides, as for
    // the tools' own calls.
    const auto& category = error.code().category();
    const bool isErrno = category == std::generic_category() || category == std::system_category();
    return failedWith(name, error, isErrno ? kindOfErrno(error.code().value()) : ErrorKind::failed);
  } catch (const std::exception& error) {
    return failedWith(name, error, ErrorKind::failed);
  }
}

SecureBytes readPassphrase() {
  constexpr std::size_t kLimit = 65536;
  SecureBytes buffer(static_cast<std::ptrdiff_t>(kLimit));
  auto bytes = buffer.mutableBytes();
  std::size_t length = 0;
  while (length < kLimit) {
    const ssize_t n = ::read(STDIN_FILENO, bytes.data() + length, kLimit - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (const void* nul = std::memchr(bytes.data(), 0, length)) length = static_cast<const std::uint8_t*>(nul) - bytes.data();
  if (length == 0) throw DiskImageError(ErrorKind::usage, "no passphrase on standard input");
  return SecureBytes(bytes.first(length));
}

}  // namespace kavri::diskimage
