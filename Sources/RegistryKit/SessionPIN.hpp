// The PIN source of one security-key operation of several touches (a new
// drive's enrolment and derivation, a backup key's): the user types the PIN
// at most once, and the later touches get a copy of it. A test may refuse a
// typed PIN (a backup key's PIN that is the drive's decoy password); the
// operation then fails as if no PIN was given, and rejected() tells why.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FenwardenCore/SecureBytes.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"

namespace kavri {

class SessionPIN {
 public:
  // Any thread, may block: whether the typed PIN must be refused.
  using RejectPIN = std::function<bool(const SecureBytes& pin)>;

  SessionPIN(std::shared_ptr<PINPromptPort> prompt, std::string label, PINPurpose purpose, RejectPIN rejectPIN = {});
  ~SessionPIN();
  SessionPIN(const SessionPIN&) = delete;
  SessionPIN& operator=(const SessionPIN&) = delete;

  // The key layer's worker thread, never the main executor: the PIN for this
  // touch (the provider owns and wipes it), or none when the user cancelled
  // or the PIN was refused. Blocks while the PIN dialog is open.
  std::optional<SecureBytes> provide();
  // Forgets the kept PIN and closes any PIN dialog or wait window.
  void clear();
  bool rejected() const;

  // A buffer of its own with the same bytes (a SecureBytes copy shares its
  // buffer, so wiping one would wipe the other).
  static SecureBytes copy(const SecureBytes& source);

 private:
  const std::shared_ptr<PINPromptPort> prompt_;
  const std::string label_;
  const PINPurpose purpose_;
  const RejectPIN rejectPIN_;
  mutable std::mutex lock_;
  std::optional<SecureBytes> cached_;
  bool rejected_ = false;
};

}  // namespace kavri
