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
// No loop device could be had for the image: every one is taken (ENODEV,
// the status of a device that is not there).
inline constexpr int noLoopDevice = 19;
// The drive's file system or its key token is damaged: not a wrong
// passphrase and not a busy drive (EX_DATAERR, input data incorrect).
inline constexpr int fileSystemDamaged = 65;

// The desktop's disk service ended while a step was in its hands; what it
// had done was undone. Trying again once it runs again may well succeed.
inline constexpr int serviceStopped = 69;
// The disk service (udisksd) or the device manager it waits on
// (systemd-udevd) is not running: nothing was tried.
inline constexpr int serviceMissing = 70;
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
    case ErrorKind::serviceStopped:
      return serviceStopped;
    case ErrorKind::serviceMissing:
      return serviceMissing;
    case ErrorKind::noLoopDevice:
      return noLoopDevice;
    case ErrorKind::fileSystemDamaged:
      return fileSystemDamaged;
    case ErrorKind::syncFailed:
      return syncFailed;
    default:
      return failure;
  }
}

}  // namespace kavri::diskimage::exitcode
