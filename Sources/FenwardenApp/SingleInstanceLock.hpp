// One application instance per user. The lock file is held for the whole
// life of the process, which also tells the guard that the application runs.
//
// The lock is an open-file-description lock (F_OFD_SETLK, a write lock over
// the whole file): unlike a classic record lock it is not dropped when some
// other descriptor of the file in this process is closed, and a second
// acquire in the same process conflicts with the first. The guard's whole-file
// query (F_GETLK) sees it like a record lock of another process.
#pragma once

#include <filesystem>

namespace kavri {

class SingleInstanceLock {
 public:
  enum class Result {
    acquired,    // this instance holds the lock
    heldByOther, // another instance holds it: terminate
    unlocked,    // the file cannot be opened or locked here: run without it
  };

  // The product folder + ".kavri-single-instance.lock".
  static std::filesystem::path defaultPath();

  // True when this instance may run. Main thread, once, first step of start-up.
  static bool acquire();
  // The same for a given file; the descriptor of a successful lock is kept
  // open (never closed) until the process ends.
  static Result acquire(const std::filesystem::path& lockFile);
};

}  // namespace kavri
