/*
 * Asks for a PIN once and answers later calls to provide() from a kept copy. lock_ guards the copy
 * and the rejected flag, but is released before each call to the prompt, so clear() and rejected()
 * need not wait for an open dialog. Kept PINs are wiped before being replaced or dropped.
 */
#include "RegistryKit/SessionPIN.hpp"

namespace kavri {

SessionPIN::SessionPIN(std::shared_ptr<PINPromptPort> prompt, std::string label, PINPurpose purpose,
                       RejectPIN rejectPIN)
    : prompt_(std::move(prompt)), label_(std::move(label)), purpose_(purpose), rejectPIN_(std::move(rejectPIN)) {}

SessionPIN::~SessionPIN() {
  std::lock_guard guard(lock_);
  if (cached_) cached_->zeroize();
}

SecureBytes SessionPIN::copy(const SecureBytes& source) { return SecureBytes(source.bytes()); }

std::optional<SecureBytes> SessionPIN::provide() {
  std::optional<SecureBytes> kept;
  {
    std::lock_guard guard(lock_);
    if (cached_) kept = copy(*cached_);
  }
  if (kept) {
    prompt_->showWaitingForTouch(label_, purpose_);
    return kept;
  }
  auto pin = prompt_->request(label_, purpose_);
  if (!pin || pin->size() == 0) return std::nullopt;
  if (rejectPIN_ && rejectPIN_(*pin)) {
    pin->zeroize();
    {
      std::lock_guard guard(lock_);
      // Stays set for the object's life; the refused PIN is not kept, so another provide() asks
      // again.
      rejected_ = true;
    }
    prompt_->dismiss();
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  if (cached_) cached_->zeroize();
  cached_ = copy(*pin);
  return pin;
}

void SessionPIN::clear() {
  {
    std::lock_guard guard(lock_);
    if (cached_) cached_->zeroize();
    cached_.reset();
  }
  prompt_->dismiss();
}

bool SessionPIN::rejected() const {
  std::lock_guard guard(lock_);
  return rejected_;
}

}  // namespace kavri
