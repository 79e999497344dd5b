/*
 * Points the process's standard error at a pipe from construction until finish(), which restores
 * it and returns the last line caught. saved_ marks the redirection as active, so a second
 * finish(), such as the destructor's, does nothing.
 */
#include "ErrorOutputCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kavri::diskimage {

ErrorOutputCapture::ErrorOutputCapture() {
  int fds[2];
  // Non-blocking for the writer too: a chatty child never waits on us.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Well above the status descriptor.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  readEnd_ = fds[0];
}

ErrorOutputCapture::~ErrorOutputCapture() { finish(); }

std::string ErrorOutputCapture::finish() {
  if (saved_ < 0) return {};
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char buffer[4096];
  // A child may still hold the write end; the non-blocking read then ends the loop on an empty
  // pipe instead of waiting.
  ssize_t n = 0;
  while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(readEnd_);
  readEnd_ = -1;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto lineStart = text.rfind('\n');
  return lineStart == std::string::npos ? text : text.substr(lineStart + 1);
}

}  // namespace kavri::diskimage
