// The guard lock file, held with an exclusive flock for the guard's whole
// life. A second guard blocks here until the first has ended, and the
// application probes the same lock (flock on both sides) to wait for an
// earlier guard.
#pragma once

#include <filesystem>

namespace kavri::GuardLock {

// Creates the lock file's folder (errors ignored), opens the file read-write,
// creating it with mode 0600, close-on-exec, and takes an exclusive flock,
// waiting as long as it takes. Returns the descriptor, which the caller keeps
// open so that the lock lasts until the process ends; negative when the file
// cannot be opened. A lock that fails for a reason other than an interruption
// leaves the descriptor open without the lock: the guard goes on unguarded
// rather than not at all.
int acquire(const std::filesystem::path& lockPath);

}  // namespace kavri::GuardLock
