// Taking an attached image down: unmount its volumes, release its loop
// device, stop its helper and forget its record.
//
// normal: a volume in use stops the detach with a busy error and leaves the
//         image attached and intact.
// force:  what holds a volume (an open file, a working or root folder, a
//         mapping) is ended, SIGTERM first and SIGKILL after a short while,
//         and the volume unmounted again, never lazily; a volume that
//         something still holds then stops the detach with a busy error
//         naming it, and the image stays attached. Past that, the loop is
//         released and a helper that does not stop in time has its
//         connection cut and is killed; nothing the image held is left
//         behind in the tools' state.
#pragma once

#include "DiskImageCore/AttachmentRecord.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

enum class DetachMode { normal, force };

// The caller holds the image's lock.
void detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops);

}  // namespace kavri::diskimage
