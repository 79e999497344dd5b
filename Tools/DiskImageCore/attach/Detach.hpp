// Taking an attached image down: unmount its volumes, release its loop
// device, stop its helper and forget its record.
//
// Both first write back what the volumes hold and check it, while the
// image's helper serves (without it nothing can be written any more).
//
// normal: a volume in use, by a process of any mount namespace, stops the
//         detach with a busy error and leaves the image attached and
//         intact; so does a failed write-back (a syncFailed error).
// force:  what holds a volume (an open file, a working or root folder, a
//         mapping, a copy of its mount in another namespace) is ended,
//         SIGTERM first and SIGKILL after a short while, and the volume
//         unmounted again, never lazily. Past that, the loop is released
//         and a helper that does not stop in time has its connection cut
//         and is killed; a failed write-back does not stop it. A holder
//         it cannot end (another user's, one it cannot see) leaves the
//         drive mounted: the helper is then told to serve nothing more and
//         wipe its key, so only what was read before stays readable.
//
// Either is done only once the loop is free and the helper has ended;
// short of that it fails (busy, naming the holders left), the image stays
// attached and nothing of its state is forgotten.
#pragma once

#include <optional>
#include <string>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "FenwardenCore/DetachReportLines.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

enum class DetachMode { normal, force };

struct DetachOutcome {
  // Why the volumes' last changes could not be written, when a forced
  // detach went on all the same: they are lost.
  std::optional<std::string> unwritten;
};

// The caller holds the image's lock. said gets, whether the detach succeeds
// or fails, whom it ended, what still holds the drive when it fails, and
// whether a forced one that failed stopped the drive serving (sealed).
DetachOutcome detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops);
DetachOutcome detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops,
                           DetachReportLines::Report& said);

}  // namespace kavri::diskimage
