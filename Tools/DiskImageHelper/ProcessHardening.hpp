// The protections of the helper process, which holds an image key and serves
// a block device: as many as its privileges allow, and then no privilege at
// all while it serves.
#pragma once

#include "DiskImageCore/helper/HelperProtections.hpp"

namespace kavri::diskimage {

// What the helper was given and what it took so far.
struct Hardening {
  ProcessPrivileges privileges;
  HelperProtections had;
};

// Keeps the key out of core files always; keeps the OOM killer away and the
// memory manager from making the helper wait on the writeback it serves,
// where the process's capabilities allow. Never fails.
Hardening hardenProcess();

// Locks in RAM what holds a secret: the key's arena and the main thread's
// heap, which holds the workers' cipher contexts (the expanded key), where
// the privileges or the lock limit allow and they fit the budget. Not the
// workers' I/O buffers: locked, they made each helper a dozen megabytes that
// a user could pin once per mount.
void lockSecrets(Hardening& hardening);

// Drops every capability the program's file gave (they were for taking the
// protections above: neither locking past the limit nor writing past quotas
// is wanted while serving) and says once in the system journal what the
// helper runs without.
void dropPrivileges(const Hardening& hardening);

}  // namespace kavri::diskimage
