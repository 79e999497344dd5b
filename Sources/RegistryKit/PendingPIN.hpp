// The PIN a user typed for one unlock, handed from the main thread to the
// security-key worker that asks for it. Whoever takes it owns it (the
// provider wipes it after use); one that nobody took is wiped when replaced
// or cleared, so it can never reach a later operation's key.
#pragma once

#include <mutex>
#include <utility>
#include <optional>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

class PendingPIN {
 public:
  // Wipes any value held, then keeps this one.
  void set(SecureBytes pin);
  // Hands the value over and forgets it; none when there is none.
  std::optional<SecureBytes> take();
  // Wipes and forgets the value.
  void clear();
  bool holdsValue() const;

 private:
  mutable std::mutex lock_;
  std::optional<SecureBytes> value_;
};

}  // namespace kavri
