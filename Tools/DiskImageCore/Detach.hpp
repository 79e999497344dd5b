// Taking an attached image down: unmount its volumes, release its loop
// device, stop its helper and forget its record.
//
// normal: a volume in use stops the detach with a busy error and leaves the
//         image attached and intact.
// force:  volumes are unmounted lazily, the loop released as soon as its
//         users let go, and a helper that does not stop in time has its
//         connection cut and is killed. Nothing the image held is left
//         behind in the tools' state; the kernel finishes what is still in
//         use once its last user lets go.
#pragma once

#include "DiskImageCore/AttachmentRecord.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

enum class DetachMode { normal, force };

// The caller holds the image's lock.
void detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops);

}  // namespace kavri::diskimage
