// The protections of the helper process, which holds an image key and serves
// a block device: as many as its privileges allow.
#pragma once

namespace kavri::diskimage {

// Keeps the key out of core files always; keeps memory out of swap, the OOM
// killer away and the memory manager from making the helper wait on the
// writeback it serves, where the process's capabilities allow. What it runs
// without is said once in the system journal. Never fails.
void hardenProcess();

}  // namespace kavri::diskimage
