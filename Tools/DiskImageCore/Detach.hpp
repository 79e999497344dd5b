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
//         and is killed; a failed write-back does not stop it.
//
// Either is done only once the loop is free and the helper has ended;
// short of that it fails (busy, naming the holders left), the image stays
// attached and nothing of its state is forgotten.
#pragma once

#include <optional>
#include <string>

#include "DiskImageCore/AttachmentRecord.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

enum class DetachMode { normal, force };

struct DetachOutcome {
  // Why the volumes' last changes could not be written, when a forced
  // detach went on all the same: they are lost.
  std::optional<std::string> unwritten;
};

// The caller holds the image's lock.
DetachOutcome detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops);

}  // namespace kavri::diskimage
