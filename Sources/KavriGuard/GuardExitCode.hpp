// Every status the guard ends with, listed once. Nobody reads them in normal
// use (the application starts the guard and never waits for it); they tell a
// person or a test why a guard ended.
#pragma once

namespace kavri {

enum class GuardExitCode : int {
  // The clean-up has run, whatever it achieved: its own failures are retried
  // inside it and never change the status.
  cleanedUp = 0,
  // The command line was refused (not exactly one argument, not a plain 32-bit
  // decimal number, 1 or less, or not the id of the guard's parent). Nothing
  // else was done: no new session, no lock, no file. Same value as EX_USAGE.
  badArgument = 64,
};

// Not exit codes, but ways a guard can end that a caller may see:
//  - killed by SIGKILL (nothing else ends it: hang-up and interrupt are
//    ignored, and terminate only cuts the clean-up short, still ending in 0);
//  - SIGABRT from fatalError when no per-user data folder can be named.

}  // namespace kavri
