// Exit statuses of the platform tools, each listed once with why. Callers
// test for 0 and otherwise read standard error; the numbers only need to be
// stable and distinct.
#pragma once

#include "DiskImageCore/DiskImageError.hpp"

namespace kavri::diskimage::exitcode {

inline constexpr int success = 0;
// Any failure that has no status of its own.
inline constexpr int failure = 1;
// The command line could not be understood; nothing was done.
inline constexpr int usage = 2;
// A file system stayed in use (EBUSY, the status disk tools report for it).
inline constexpr int busy = 16;
// fsck_apfs only: the check ran and found damage (the fsck convention). A
// check that could not run ends with another status, mostly failure.
inline constexpr int damaged = 8;
// detach: the final write-back of a volume failed (EX_IOERR). A normal detach
// then leaves the drive attached and mounted; a forced one has ejected it
// all the same, and what was not written is lost.
inline constexpr int syncFailed = 74;

constexpr int forKind(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::usage:
      return usage;
    case ErrorKind::busy:
      return busy;
    case ErrorKind::syncFailed:
      return syncFailed;
    default:
      return failure;
  }
}

}  // namespace kavri::diskimage::exitcode
