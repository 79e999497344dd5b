/*
 * Maps each refusal code to two fixed texts, a technical one for logs and a full sentence for the
 * user. Neither switch has a default case, so a compiler that checks enum switches can point out a
 * newly added code that lacks its text.
 */
#include "RegistryKit/DecoySetupError.hpp"

#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/KeyErrors.hpp"

namespace kavri {

const char* DecoySetupError::what() const noexcept {
  switch (code_) {
    case Code::unlockVaultFirst:
      return "unlock the drive once with its PIN before setting up its decoy drive";
    case Code::vaultTooFull:
      return "the drive already holds data where its decoy drive would lie";
    case Code::otherFileSystem:
      return "the drive folder lies on another file system than the temporary folder, so it cannot carry a decoy drive";
    case Code::noDecoyRegion:
      return "the drive's image has no band region for a decoy drive";
    case Code::driveLocked:
      return "the drive is locked";
  }
  // Reached only if code_ holds a value outside the enumerators, since each of them returns above.
  return "decoy set-up failed";
}

const char* DecoySetupError::userText() const noexcept {
  switch (code_) {
    case Code::unlockVaultFirst:
      return "Unlock your KAVRI Drive with your PIN once, then try again.";
    case Code::vaultTooFull:
      return "Your KAVRI Drive already holds files where the decoy drive would be stored, so a decoy drive can’t be "
             "set up for it.";
    case Code::otherFileSystem:
      return "Your KAVRI Drive’s folder is on a different disk than KAVRI’s temporary folder, so a decoy drive "
             "can’t be set up for it.";
    case Code::noDecoyRegion:
      return "Your KAVRI Drive has no space set aside for a decoy drive, so a decoy drive can’t be set up for it.";
    case Code::driveLocked:
      // Shares the constant with DriveLockedError, so an edit there changes this sentence too.
      return DriveLockedError::text;
  }
  return UserFacingMessage::genericFailure;
}

}  // namespace kavri
