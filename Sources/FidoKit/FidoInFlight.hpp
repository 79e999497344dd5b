// FidoInFlight: the process-wide registry of security-key operations in
// flight, through which one call cancels all of them (a key was pulled, the
// user closed the touch window).
//
// Its lock is held only for short steps: registering or unregistering a
// handle, reading the cancel flag, and the cancel loop itself. No exchange
// with a key and no PIN prompt ever runs under it, except the cancel requests
// that cancelAll sends. Because unregistering takes the same lock, a handle
// that has left the registry can never be touched by a cancel again, so its
// owner may close and free it.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

typedef struct fido_dev fido_dev_t;

namespace kavri {

class FidoInFlight {
 public:
  // Created on first use, never destroyed.
  static FidoInFlight& shared();

  // A key was opened: clears any earlier cancel request and appends the handle.
  void registerOpened(fido_dev_t* device);
  // Removes every entry of the handle; the cancel request stays as it is.
  void unregister(fido_dev_t* device);
  bool cancelRequested() const;
  // Sets the cancel request and sends a cancel to every open key, in the order
  // they were opened. Never waits for the operations it cancels.
  void cancelAll();

  // How many handles are registered now (for tests and diagnostics).
  std::size_t openCount() const;

 private:
  FidoInFlight() = default;

  mutable std::mutex lock_;
  bool cancelRequested_ = false;
  std::vector<fido_dev_t*> devices_;
};

}  // namespace kavri
