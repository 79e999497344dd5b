/*
 * Keeps at most one PIN behind a mutex, so that setting, taking and clearing it from different
 * threads cannot interleave.
 */
#include "RegistryKit/PendingPIN.hpp"

namespace kavri {

void PendingPIN::set(SecureBytes pin) {
  std::lock_guard guard(lock_);
  if (value_) value_->zeroize();
  value_ = std::move(pin);
}

std::optional<SecureBytes> PendingPIN::take() {
  std::lock_guard guard(lock_);
  // A plain move would leave the optional engaged, and holdsValue would still answer true.
  return std::exchange(value_, std::nullopt);
}

void PendingPIN::clear() {
  std::lock_guard guard(lock_);
  if (value_) value_->zeroize();
  value_.reset();
}

bool PendingPIN::holdsValue() const {
  std::lock_guard guard(lock_);
  return value_.has_value();
}

}  // namespace kavri
