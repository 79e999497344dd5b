// The detach of a lock: once normally, then up to three times by force, with
// a pause of half a second after each failed forced attempt (the third one
// included). Every attempt goes through the volume manager's own escalating
// fallback, so this can take a while; each attempt runs on a thread of its
// own and the steps in between on `on`.
#pragma once

#include <functional>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

// `done` runs on `on` with true once the image is gone, false when every
// attempt failed; with the forced attempt's report of what it ended and
// lost (empty after a normal detach), or, after a failure, of what still
// holds the image. Nothing cancels it.
void detachWithRetry(VolumeManagerPtr volume, MountPoint mountPoint, ClockPtr clock, WeakExecutor on,
                     std::function<void(bool detached, DetachReport report)> done);

}  // namespace kavri
