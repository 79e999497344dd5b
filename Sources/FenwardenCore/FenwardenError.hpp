// FenwardenError: the one error type of the vault core, the volume layer and
// the security-key layer. It is thrown as an exception and compared as a value.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FenwardenCore/DetachReportLines.hpp"

namespace kavri {

class FenwardenError : public std::exception {
 public:
  enum class Code {
    noAuthenticatorPresent,
    credentialNotOnThisKey,
    touchTimeout,
    cancelled,
    pinRequired,
    pinNotSetOnKey,
    pinInvalid,
    pinAuthBlocked,
    pinBlocked,
    pinPolicyViolation,
    unwrapFailed,
    headerCorrupt,
    volumeBusy,
    hdiutilFailure,
    syncFailed,
    unsupportedHeaderVersion,
    wouldLeaveTooFewUnlockers,
    invalidRecoveryPhrase,
    backupVaultMismatch,
    noLoopDevice,
    fileSystemDamaged,
    diskServiceStopped,
    diskServiceMissing,
  };

  static FenwardenError noAuthenticatorPresent() { return FenwardenError(Code::noAuthenticatorPresent); }
  static FenwardenError credentialNotOnThisKey() { return FenwardenError(Code::credentialNotOnThisKey); }
  static FenwardenError touchTimeout() { return FenwardenError(Code::touchTimeout); }
  static FenwardenError cancelled() { return FenwardenError(Code::cancelled); }
  static FenwardenError pinRequired() { return FenwardenError(Code::pinRequired); }
  static FenwardenError pinNotSetOnKey() { return FenwardenError(Code::pinNotSetOnKey); }
  static FenwardenError pinInvalid(int retriesLeft) { return FenwardenError(Code::pinInvalid, retriesLeft); }
  static FenwardenError pinAuthBlocked() { return FenwardenError(Code::pinAuthBlocked); }
  static FenwardenError pinBlocked() { return FenwardenError(Code::pinBlocked); }
  // The key refused a new PIN by its own PIN rules.
  static FenwardenError pinPolicyViolation() { return FenwardenError(Code::pinPolicyViolation); }
  static FenwardenError unwrapFailed() { return FenwardenError(Code::unwrapFailed); }
  static FenwardenError headerCorrupt(bool recoverable) { return FenwardenError(Code::headerCorrupt, recoverable); }
  static FenwardenError volumeBusy(std::optional<std::vector<std::string>> openFiles = std::nullopt) {
    return FenwardenError(Code::volumeBusy, Busy{std::move(openFiles), {}, false});
  }
  // The drive stays in use after the disk tool's detach, which said what
  // still holds it; sealed: a forced one stopped the drive serving what it
  // had not served yet.
  static FenwardenError volumeHeld(std::vector<DetachReportLines::Holder> holders, bool sealed) {
    return FenwardenError(Code::volumeBusy, Busy{std::nullopt, std::move(holders), sealed});
  }
  static FenwardenError hdiutilFailure(int exitCode, std::string stderrText) {
    return FenwardenError(Code::hdiutilFailure, ToolFailure{exitCode, std::move(stderrText)});
  }
  // The drive's last changes could not be written back (its bands sit on a
  // full disk, say). ejected: a forced detach took the drive down all the
  // same and those changes are lost; else the drive is still attached and
  // mounted. The tool's words are kept for the log.
  // waitingForSpace: nothing is lost yet; the changes wait for space on the
  // full disk, and freeing some in time keeps them (the drive is attached).
  static FenwardenError syncFailed(bool ejected, std::string stderrText, bool waitingForSpace = false) {
    return FenwardenError(Code::syncFailed, SyncFailure{ejected, std::move(stderrText), waitingForSpace});
  }
  // A header version is a 64-bit integer; the payload keeps all of it.
  static FenwardenError unsupportedHeaderVersion(std::int64_t version) {
    return FenwardenError(Code::unsupportedHeaderVersion, version);
  }
  static FenwardenError wouldLeaveTooFewUnlockers() { return FenwardenError(Code::wouldLeaveTooFewUnlockers); }
  static FenwardenError invalidRecoveryPhrase() { return FenwardenError(Code::invalidRecoveryPhrase); }
  static FenwardenError backupVaultMismatch() { return FenwardenError(Code::backupVaultMismatch); }
  // The system had no loop device free for the drive.
  static FenwardenError noLoopDevice() { return FenwardenError(Code::noLoopDevice); }
  // The drive's file system or its key token is damaged; a repair may mend it.
  static FenwardenError fileSystemDamaged() { return FenwardenError(Code::fileSystemDamaged); }
  // The system's disk service ended in the middle of a step; the tools
  // undid what it had done.
  static FenwardenError diskServiceStopped() { return FenwardenError(Code::diskServiceStopped); }
  // The system's disk service, or the device manager it needs, is not running.
  static FenwardenError diskServiceMissing() { return FenwardenError(Code::diskServiceMissing); }

  Code code() const noexcept { return code_; }
  bool is(Code c) const noexcept { return code_ == c; }

  // Payload readers; each answers the neutral value for a case without it.
  int retriesLeft() const noexcept;           // pinInvalid
  bool recoverable() const noexcept;          // headerCorrupt
  const std::optional<std::vector<std::string>>& openFiles() const noexcept;  // volumeBusy
  const std::vector<DetachReportLines::Holder>& holders() const noexcept;   // volumeBusy
  bool sealed() const noexcept;                                             // volumeBusy
  int exitCode() const noexcept;              // hdiutilFailure
  const std::string& stderrText() const noexcept;  // hdiutilFailure, syncFailed
  bool ejected() const noexcept;              // syncFailed
  bool waitingForSpace() const noexcept;      // syncFailed
  std::int64_t version() const noexcept;      // unsupportedHeaderVersion

  // The case name with its payload, for logs and test output. Carries no
  // secret: no case has one.
  std::string description() const;
  const char* what() const noexcept override;

  friend bool operator==(const FenwardenError& a, const FenwardenError& b) noexcept;

 private:
  struct ToolFailure {
    int exitCode;
    std::string stderrText;
    bool operator==(const ToolFailure&) const = default;
  };
  struct SyncFailure {
    bool ejected;
    std::string stderrText;
    bool waitingForSpace = false;
    bool operator==(const SyncFailure&) const = default;
  };
  struct Busy {
    std::optional<std::vector<std::string>> openFiles;
    std::vector<DetachReportLines::Holder> holders;
    bool sealed = false;
    bool operator==(const Busy&) const = default;
  };
  using Payload = std::variant<std::monostate, int, std::int64_t, bool, Busy, ToolFailure, SyncFailure>;

  explicit FenwardenError(Code c, Payload p = {});

  Code code_;
  Payload payload_;
  std::string what_;
};

const char* codeName(FenwardenError::Code code) noexcept;

}  // namespace kavri
