#include "RegistryKit/DecoySetupError.hpp"

namespace kavri {

const char* DecoySetupError::what() const noexcept {
  switch (code_) {
    case Code::unlockVaultFirst:
      return "unlock the drive once with its PIN before setting up its decoy drive";
    case Code::vaultTooFull:
      return "the drive already holds data where its decoy drive would lie";
    case Code::otherFileSystem:
      return "the drive folder lies on another file system than the temporary folder, so it cannot carry a decoy drive";
  }
  return "decoy set-up failed";
}

const char* DecoySetupError::userText() const noexcept {
  switch (code_) {
    case Code::unlockVaultFirst:
      return "Unlock your KAVRI Drive with your PIN once, then try again.";
    case Code::vaultTooFull:
      return "Your KAVRI Drive already holds files where the decoy drive would be stored, so a decoy drive "
             "can\u2019t be set up for it.";
    case Code::otherFileSystem:
      return "Your KAVRI Drive\u2019s folder is on a different disk from the temporary folder, so a decoy drive "
             "can\u2019t be set up for it.";
  }
  return "Something went wrong. Please try again.";
}

}  // namespace kavri
