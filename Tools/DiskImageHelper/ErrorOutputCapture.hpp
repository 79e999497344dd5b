// What libfuse and fusermount3 say on standard error while a mount is made,
// kept for the helper's own error line: the launcher gives the helper the
// null device as standard error, and a desktop user's mount fails in
// fusermount3, which only says why there (/etc/fuse.conf without
// user_allow_other, a mount folder the user may not write).
#pragma once

#include <string>

namespace kavri::diskimage {

class ErrorOutputCapture {
 public:
  // Best effort: without a pipe, standard error stays as it was.
  ErrorOutputCapture();
  ~ErrorOutputCapture();
  ErrorOutputCapture(const ErrorOutputCapture&) = delete;
  ErrorOutputCapture& operator=(const ErrorOutputCapture&) = delete;

  // Puts standard error back and answers the last line written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  int readEnd_ = -1;
};

}  // namespace kavri::diskimage
