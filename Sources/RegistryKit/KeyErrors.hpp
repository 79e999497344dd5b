// The add-backup-key errors that carry their own text, which the wizard
// shows as it is (every other error goes through UserFacingMessage).
#pragma once

#include <exception>

namespace kavri {

// The PIN typed for the new key is the drive's decoy password.
class DecoyPINConflictError final : public std::exception {
 public:
  const char* what() const noexcept override {
    return "This key’s PIN is the same as the decoy drive password for this KAVRI Drive, so entering it would open "
           "the decoy drive instead. Change this key’s PIN with fido2-token -C (package fido2-tools) or your key maker’s "
           "own tool, or set a different decoy "
           "password, then try again.";
  }
};

// The key offered as the backup is already one of the drive's keys: a second
// credential on it would leave the drive with one key in fact.
class KeyAlreadyRegisteredError final : public std::exception {
 public:
  const char* what() const noexcept override {
    return "This key is already registered to this KAVRI Drive. Plug in a different key to add it as a backup.";
  }
};

// The drive is not unlocked: removing a key, as every change to a drive,
// needs the unlock the user proved for it.
class DriveLockedError final : public std::exception {
 public:
  static constexpr const char* text = "Your KAVRI Drive is locked, so nothing was changed. Unlock it, then try again.";
  const char* what() const noexcept override { return text; }
};

}  // namespace kavri
