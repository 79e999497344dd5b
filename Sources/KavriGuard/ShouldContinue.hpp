// The predicate the clean-up asks between and during its pauses: keep going
// until the guard is told to terminate or an application instance runs again
// (it holds the single-instance lock). It keeps no state of its own.
#pragma once

#include "KavriGuard/TerminationFlag.hpp"

#include <filesystem>
#include <functional>

namespace kavri {

// Whether some other process holds a lock on the given lock file.
using AppRunningProbe = std::function<bool(const std::filesystem::path& appInstanceLock)>;

// `terminating` must outlive the predicate. The probe is not asked once the
// flag is set.
std::function<bool()> makeShouldContinue(const TerminationFlag& terminating,
                                         std::filesystem::path appInstanceLock,
                                         AppRunningProbe appIsRunning);

}  // namespace kavri
