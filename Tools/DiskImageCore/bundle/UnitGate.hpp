// Keeps read-change-write of a partial unit apart from every other request of
// a disk. A rewrite reads a whole unit, changes part of it and writes all of
// it back, so it must not overlap a request on the same unit: a whole-unit
// write landing in between would be undone, a read would see half of each.
// Rewrites hold the gate alone (they are rare: a block device above the disk
// sends whole units), everything else shares it. A waiting rewrite goes
// before readers that come after it, so a steady stream of reads cannot hold
// it off. Satisfies Lockable and SharedLockable; not recursive.
#pragma once

#include <pthread.h>

#include "FenwardenCore/Fatal.hpp"

namespace kavri::diskimage {

class UnitGate {
 public:
  UnitGate() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&lock_, &attributes) != 0) fatalError("UnitGate: cannot make its lock");
    pthread_rwlockattr_destroy(&attributes);
  }
  ~UnitGate() { pthread_rwlock_destroy(&lock_); }
  UnitGate(const UnitGate&) = delete;
  UnitGate& operator=(const UnitGate&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace kavri::diskimage
