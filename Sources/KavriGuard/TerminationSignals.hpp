// The guard's signal dispositions.
//
// Until the parent has gone, terminate, hang-up and interrupt are ignored: an
// ignored signal is discarded when sent, so nothing from that time can cut the
// later clean-up short. Only when the clean-up is about to start does
// terminate get a handler, which does nothing but set the flag. A handler is
// used rather than blocking the signal for a signalfd because a blocked mask
// is inherited by every tool the clean-up starts.
#pragma once

#include "KavriGuard/TerminationFlag.hpp"

namespace kavri::TerminationSignals {

// Terminate, hang-up and interrupt, in this order, to "ignore"; then lifts any
// block on them that the process was started with. A blocked signal is kept
// pending even while ignored, so an inherited block would let a terminate
// from the wait for the parent stop the later clean-up, or keep every later
// terminate from being seen at all.
void ignoreAll();

// From now on a terminate signal sets `flag` (which must outlive the process's
// interest in the signal). Hang-up and interrupt stay ignored. System calls
// that the signal interrupts are restarted where the kernel can.
void observeTerminate(TerminationFlag& flag);

}  // namespace kavri::TerminationSignals
