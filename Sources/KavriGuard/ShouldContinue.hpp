// The predicate the clean-up asks between and during its pauses: keep going
// until the guard is told to terminate, an application instance runs again
// (it holds the single-instance lock), or the lock file itself is gone. A
// lock file removed with the folders around it (the user's home or data
// folder deleted, an account being removed) means no application will come
// back to it: the round in progress is the last, so that no guard lingers as
// the only process of a user that is going away. It keeps no state of its
// own.
#pragma once

#include "KavriGuard/TerminationFlag.hpp"

#include <filesystem>
#include <functional>

namespace kavri {

// Whether some other process holds a lock on the given lock file.
using AppRunningProbe = std::function<bool(const std::filesystem::path& appInstanceLock)>;
// Whether the lock file still exists.
using LockPresentProbe = std::function<bool(const std::filesystem::path& appInstanceLock)>;

// True unless the file is known to be missing: a file that cannot be looked
// at (a folder without search permission) counts as present, so that only a
// removal ends the clean-up early.
bool lockFilePresent(const std::filesystem::path& appInstanceLock);

// `terminating` must outlive the predicate. No probe is asked once the flag
// is set, and the running probe not once the file is gone.
std::function<bool()> makeShouldContinue(const TerminationFlag& terminating,
                                         std::filesystem::path appInstanceLock,
                                         AppRunningProbe appIsRunning,
                                         LockPresentProbe lockPresent = &lockFilePresent);

}  // namespace kavri
