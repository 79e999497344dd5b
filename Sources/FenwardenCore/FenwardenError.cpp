/*
 * Holds the parts of the error value that need the payload's layout. The constructor stores code
 * and payload and at once builds the text that what() later hands out. Each reader checks the code
 * before it takes its alternative from the variant, and description is written on top of those
 * readers. This works as long as code and payload match, which the static factories in the class
 * see to.
 */
#include "FenwardenCore/FenwardenError.hpp"

namespace kavri {

namespace {
// The readers return references, so the neutral value has to be an object that outlives the call;
// this one and noText are made once and shared.
const std::optional<std::vector<std::string>>& noList() {
  static const std::optional<std::vector<std::string>> none;
  return none;
}
const std::string& noText() {
  static const std::string empty;
  return empty;
}
}  // namespace

const char* codeName(FenwardenError::Code code) noexcept {
  using C = FenwardenError::Code;
  switch (code) {
    case C::noAuthenticatorPresent: return "noAuthenticatorPresent";
    case C::credentialNotOnThisKey: return "credentialNotOnThisKey";
    case C::touchTimeout: return "touchTimeout";
    case C::cancelled: return "cancelled";
    case C::pinRequired: return "pinRequired";
    case C::pinNotSetOnKey: return "pinNotSetOnKey";
    case C::pinInvalid: return "pinInvalid";
    case C::pinAuthBlocked: return "pinAuthBlocked";
    case C::pinBlocked: return "pinBlocked";
    case C::pinPolicyViolation: return "pinPolicyViolation";
    case C::unwrapFailed: return "unwrapFailed";
    case C::headerCorrupt: return "headerCorrupt";
    case C::volumeBusy: return "volumeBusy";
    case C::hdiutilFailure: return "hdiutilFailure";
    case C::syncFailed: return "syncFailed";
    case C::unsupportedHeaderVersion: return "unsupportedHeaderVersion";
    case C::wouldLeaveTooFewUnlockers: return "wouldLeaveTooFewUnlockers";
    case C::invalidRecoveryPhrase: return "invalidRecoveryPhrase";
    case C::backupVaultMismatch: return "backupVaultMismatch";
    case C::noLoopDevice: return "noLoopDevice";
    case C::fileSystemDamaged: return "fileSystemDamaged";
    case C::diskServiceStopped: return "diskServiceStopped";
    case C::diskServiceMissing: return "diskServiceMissing";
  }
  // Every code of the enum returns above, so this is reached only by a value cast from outside it.
  // A new code needs its own case.
  return "unknown";
}

// The order of the members matters: description() runs here and reads code_ and payload_, so what_
// must stay declared last.
FenwardenError::FenwardenError(Code c, Payload p) : code_(c), payload_(std::move(p)), what_(description()) {}

int FenwardenError::retriesLeft() const noexcept {
  // The code test must come first: std::get on another alternative throws, and from a noexcept
  // function that ends the process. The readers below follow the same pattern.
  return code_ == Code::pinInvalid ? std::get<int>(payload_) : 0;
}
bool FenwardenError::recoverable() const noexcept {
  return code_ == Code::headerCorrupt && std::get<bool>(payload_);
}
const std::optional<std::vector<std::string>>& FenwardenError::openFiles() const noexcept {
  return code_ == Code::volumeBusy ? std::get<Busy>(payload_).openFiles : noList();
}
const std::vector<DetachReportLines::Holder>& FenwardenError::holders() const noexcept {
  static const std::vector<DetachReportLines::Holder> none;
  return code_ == Code::volumeBusy ? std::get<Busy>(payload_).holders : none;
}
bool FenwardenError::sealed() const noexcept { return code_ == Code::volumeBusy && std::get<Busy>(payload_).sealed; }
int FenwardenError::exitCode() const noexcept {
  return code_ == Code::hdiutilFailure ? std::get<ToolFailure>(payload_).exitCode : 0;
}
const std::string& FenwardenError::stderrText() const noexcept {
  // Two codes carry the tool's words, each in a struct of its own, so the code decides which
  // alternative to open.
  if (code_ == Code::syncFailed) return std::get<SyncFailure>(payload_).stderrText;
  return code_ == Code::hdiutilFailure ? std::get<ToolFailure>(payload_).stderrText : noText();
}
bool FenwardenError::ejected() const noexcept { return code_ == Code::syncFailed && std::get<SyncFailure>(payload_).ejected; }
bool FenwardenError::waitingForSpace() const noexcept {
  return code_ == Code::syncFailed && std::get<SyncFailure>(payload_).waitingForSpace;
}
std::int64_t FenwardenError::version() const noexcept {
  return code_ == Code::unsupportedHeaderVersion ? std::get<std::int64_t>(payload_) : 0;
}

// Starts with the code name and adds the payload where there is one: pinInvalid with 3 tries left
// gives "pinInvalid(retriesLeft: 3)". A busy drive held by a loop gives "volumeBusy(openFiles:
// nil) held by /dev/loop7 (a loop over a file on the drive)".
std::string FenwardenError::description() const {
  std::string d = codeName(code_);
  switch (code_) {
    case Code::pinInvalid: d += "(retriesLeft: " + std::to_string(retriesLeft()) + ")"; break;
    case Code::headerCorrupt: d += recoverable() ? "(recoverable: true)" : "(recoverable: false)"; break;
    case Code::unsupportedHeaderVersion: d += "(" + std::to_string(version()) + ")"; break;
    case Code::hdiutilFailure: d += "(exitCode: " + std::to_string(exitCode()) + ", stderr: " + stderrText() + ")"; break;
    case Code::syncFailed: d += std::string(ejected() ? "(ejected" : "(attached") + ", stderr: " + stderrText() + ")"; break;
    case Code::volumeBusy:
      // An absent list and an empty one are kept apart: the first prints nil, the second [].
      if (openFiles()) {
        d += "(openFiles: [";
        for (std::size_t i = 0; i < openFiles()->size(); ++i) d += (i ? ", " : "") + (*openFiles())[i];
        d += "])";
      } else {
        d += "(openFiles: nil)";
      }
      for (const auto& holder : holders()) d += " held by " + DetachReportLines::describe(holder);
      if (sealed()) d += " sealed";
      break;
    default: break;
  }
  return d;
}

// The pointer stays valid only as long as this error object lives and is not assigned to.
const char* FenwardenError::what() const noexcept { return what_.c_str(); }

bool operator==(const FenwardenError& a, const FenwardenError& b) noexcept {
  // what_ is left out because it follows from the other two.
  return a.code_ == b.code_ && a.payload_ == b.payload_;
}

}  // namespace kavri
