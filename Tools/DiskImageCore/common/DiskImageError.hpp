// The one error type of the disk tools. Its kind decides the exit status a
// caller reads (FenwardenCore/ToolContract.hpp), so a failure is described
// once, where it happens, and translated to text and status only in main().
#pragma once

#include <stdexcept>
#include <string>

#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

// The kinds, each with its exit status, are the contract with the callers.
using ErrorKind = ToolContract::ErrorKind;

class DiskImageError : public std::runtime_error {
 public:
  DiskImageError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// errno as text, for messages that name a failed system call.
std::string errnoText(int error);
// The kind a failed system call's errno stands for: busy, not found, or
// failed.
ErrorKind kindOfErrno(int error) noexcept;
// "<what>: <strerror(errno)>" as an error of that kind, for the common case.
[[noreturn]] void throwSystemError(const std::string& what, int error);

}  // namespace kavri::diskimage
