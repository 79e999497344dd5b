// Why a decoy drive cannot be set up (or rewritten) for a drive. Not a
// FenwardenError: it carries its own sentence for the user (userText), which
// the windows show in place of the generic one.
#pragma once

#include <exception>

namespace kavri {

class DecoySetupError : public std::exception {
 public:
  enum class Code {
    // The real container has never been limited to end before the decoy
    // region, and cannot be now (the drive is not unlocked).
    unlockVaultFirst,
    // The real drive already holds data where the decoy region lies.
    vaultTooFull,
    // The drive folder and the temporary folder lie on different file
    // systems, so the decoy's bands cannot be linked into a wrapper.
    otherFileSystem,
    // The drive's image sets no band region aside for a decoy drive.
    noDecoyRegion,
    // The drive is not unlocked (or locked while the work went on): what
    // would be written needs its unlock.
    driveLocked,
  };

  static DecoySetupError unlockVaultFirst() { return DecoySetupError(Code::unlockVaultFirst); }
  static DecoySetupError vaultTooFull() { return DecoySetupError(Code::vaultTooFull); }
  static DecoySetupError otherFileSystem() { return DecoySetupError(Code::otherFileSystem); }
  static DecoySetupError noDecoyRegion() { return DecoySetupError(Code::noDecoyRegion); }
  static DecoySetupError driveLocked() { return DecoySetupError(Code::driveLocked); }

  Code code() const noexcept { return code_; }
  // The developer's description, for logs.
  const char* what() const noexcept override;
  // The sentence the user sees for this refusal.
  const char* userText() const noexcept;
  bool operator==(const DecoySetupError& other) const noexcept { return code_ == other.code_; }

 private:
  explicit DecoySetupError(Code code) : code_(code) {}
  Code code_;
};

}  // namespace kavri
