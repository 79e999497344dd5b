/*
 * Packs a list of arguments into one text frame and takes a frame back off a descriptor. read()
 * pulls every byte through one helper, which reports an early end or a failed read with the same
 * exception type as a malformed frame, so a caller gets the whole list or a throw.
 */
#include "FenwardenCore/ToolArguments.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kavri::ToolArguments {

namespace {

char readByte(int fd) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    throw std::invalid_argument("the arguments on standard input end early");
  }
}

}  // namespace

std::string encode(const std::vector<std::string>& arguments) {
  std::string frame = std::to_string(arguments.size()) + '\n';
  for (const auto& argument : arguments) {
    // A NUL cannot be in a command-line argument either.
    if (argument.find('\0') != std::string::npos) throw std::invalid_argument("an argument holds a NUL byte");
    frame += argument;
    frame += '\0';
  }
  return frame;
}

std::vector<std::string> read(int fd) {
  std::size_t count = 0;
  std::size_t digits = 0;
  for (char c = readByte(fd); c != '\n'; c = readByte(fd)) {
    // Two digits at most keep the count at 99 or below before the limit is checked: "64" gives 6,
    // then 6 * 10 + 4 = 64, while "064" throws at its third digit.
    if (c < '0' || c > '9' || ++digits > 2) throw std::invalid_argument("the argument count on standard input is not a number");
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  // A bare newline is refused here, whereas "0" and a newline is a valid empty list.
  if (digits == 0 || count > maximumCount) throw std::invalid_argument("the argument count on standard input is out of range");
  std::vector<std::string> arguments(count);
  std::size_t total = 0;
  for (auto& argument : arguments) {
    for (char c = readByte(fd); c != '\0'; c = readByte(fd)) {
      // The total runs across all arguments and leaves out their NUL bytes.
      if (++total > maximumBytes) throw std::invalid_argument("the arguments on standard input are too long");
      argument += c;
    }
  }
  return arguments;
}

}  // namespace kavri::ToolArguments
