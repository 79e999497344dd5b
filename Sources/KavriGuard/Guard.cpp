#include "KavriGuard/Guard.hpp"

#include "KavriGuard/GuardArguments.hpp"
#include "KavriGuard/GuardLock.hpp"
#include "KavriGuard/ParentWait.hpp"
#include "KavriGuard/ShouldContinue.hpp"
#include "KavriGuard/TerminationSignals.hpp"
#include "VolumeKit/GuardCleanup.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

namespace kavri {

GuardExitCode runGuard(int argc, char** argv) {
  // Refused before anything else happens: a mistaken start must leave no
  // trace (no session, no lock, no file).
  const std::vector<std::string_view> arguments(argv, argv + argc);
  const auto parent = GuardArguments::parentPid(arguments, ::getppid());
  if (!parent) return GuardExitCode::badArgument;

  // Out of the application's session and process group, so that signals sent
  // to the application's group (a terminal's ^C, a group kill) miss the guard.
  ::setsid();
  TerminationSignals::ignoreAll();

  const auto lockPath = GuardCleanup::lockURL();
  [[maybe_unused]] const int lockFD = GuardLock::acquire(lockPath);  // held until exit

  ParentWait::untilParentExits(*parent);

  // Static: the handler stays installed until the process ends, and a
  // terminate landing after this function has returned must not write into a
  // stack frame that is gone.
  static TerminationFlag terminating;
  TerminationSignals::observeTerminate(terminating);

  GuardCleanup::run(makeShouldContinue(terminating, GuardCleanup::appInstanceLockURL(), &GuardCleanup::appIsRunning));
  return GuardExitCode::cleanedUp;
}

}  // namespace kavri
