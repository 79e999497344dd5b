// The guard program: started by the application with the application's
// process id, it waits for the application to end (quit or crash), then
// force-detaches every drive image still attached and exits.
#pragma once

#include "KavriGuard/GuardExitCode.hpp"

namespace kavri {

// Runs the whole guard on the calling (main) thread; `argv` as given to main.
GuardExitCode runGuard(int argc, char** argv);

}  // namespace kavri
