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

}  // namespace kavri
