// Blocks until the guard's parent process has exited.
//
// The parent is watched through a process file descriptor, which becomes
// readable when the process ends. A bare process id could be reused by then,
// so right after the descriptor is opened the guard checks that the process is
// still its own parent: a parent that has exited no longer is (the guard has
// been re-parented), and the guard then returns at once.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kavri::ParentWait {

// How often the fallback looks at getppid().
inline constexpr std::chrono::milliseconds pollInterval{250};

// Returns once `parent` has exited, or at once when it is already gone or no
// longer this process's parent. Never returns while `parent` still is the
// parent: when no process descriptor can be had (or waiting on it fails), it
// falls back to `pollUntilReparented`.
void untilParentExits(pid_t parent);

// Returns once getppid() differs from `parent`, looking every `interval`.
void pollUntilReparented(pid_t parent, std::chrono::milliseconds interval);

}  // namespace kavri::ParentWait
