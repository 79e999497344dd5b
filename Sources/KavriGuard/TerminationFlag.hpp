// Set once the guard has been asked to terminate; read by the clean-up's
// predicate on the main thread.
//
// The terminate signal is caught by a handler, and a handler may not take a
// lock (the main thread could hold it when the signal lands), so the value is
// a lock-free atomic: it gives the same one-writer, one-reader guarantee.
#pragma once

#include <atomic>

namespace kavri {

class TerminationFlag {
 public:
  // Async-signal-safe.
  void set() noexcept { value_.store(true, std::memory_order_release); }
  bool value() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> value_{false};
};

}  // namespace kavri
