// Readable forms of the lifecycle values, for logs and test output. A mount
// point shows its path; nothing here carries a secret.
#include <string>

#include "VaultKit/VaultEffect.hpp"
#include "VaultKit/VaultEvent.hpp"
#include "VaultKit/VaultNotice.hpp"
#include "VaultKit/VaultState.hpp"

namespace kavri {

namespace {

// The device node is optional, so it is tested before it is dereferenced: path /media/v with node
// /dev/loop7 reads "/media/v on /dev/loop7", and without a node just "/media/v".
std::string text(const MountPoint& mp) { return mp.path.string() + (mp.devNode ? " on " + *mp.devNode : ""); }

// Joins the holders as "vim[12], bash[40]". An empty list gives an empty string, so a caller such
// as holdersFound then prints bare parentheses.
std::string text(const std::vector<VolumeHolder>& holders) {
  std::string out;
  for (const auto& h : holders) {
    // A non-empty result marks that an entry came before. This holds even for an empty command,
    // because each entry adds at least its bracketed pid.
    if (!out.empty()) out += ", ";
    out += h.command + "[" + std::to_string(h.pid) + "]";
  }
  return out;
}

// "; held by vim[12], /dev/loop7 (a loop over a file on the drive)[0]; sealed", or empty.
std::string heldText(const std::vector<DetachReportLines::Holder>& holders, bool sealed) {
  std::string out;
  // The first holder gets the lead-in and later ones the comma, decided by whether anything has
  // been written yet.
  for (const auto& h : holders)
    out += (out.empty() ? "; held by " : ", ") + DetachReportLines::describe(h) + "[" + std::to_string(h.pid) + "]";
  // The result is either empty or starts with "; ", also when only the seal is reported (";
  // sealed"). VaultNotice::description() cuts exactly those two characters off, so both openings
  // must keep that length.
  return out + (sealed ? "; sealed" : "");
}

}  // namespace

// Returns a copy of the mount point for the four states handled by name and nullopt for the
// others, forceDetaching included. The generic last handler also accepts a newly added state
// without a compile error, so a new state that carries a mount point must get its own line here.
std::optional<MountPoint> VaultState::mountPoint() const {
  // The return types are spelled out because std::visit needs the same type from each handler, and
  // a bare mount point and nullopt would deduce different ones.
  return std::visit(Overloaded{[](const Unlocked& s) -> std::optional<MountPoint> { return s.mountPoint; },
                               [](const GracePeriod& s) -> std::optional<MountPoint> { return s.mountPoint; },
                               [](const LockPending& s) -> std::optional<MountPoint> { return s.mountPoint; },
                               [](const Detaching& s) -> std::optional<MountPoint> { return s.mountPoint; },
                               [](const auto&) -> std::optional<MountPoint> { return std::nullopt; }},
                    value);
}

std::string VaultState::description() const {
  // There is no generic handler here, so a state added to the variant does not compile until it
  // has a text. The plain names are wrapped in std::string to match the type of the handlers that
  // concatenate.
  return std::visit(Overloaded{[](const Unlocked& s) { return "unlocked(" + text(s.mountPoint) + ")"; },
                               [](const GracePeriod& s) { return "gracePeriod(" + text(s.mountPoint) + ")"; },
                               [](const LockPending& s) { return "lockPending(" + text(s.mountPoint) + ")"; },
                               [](const Locked&) { return std::string("locked"); },
                               [](const AwaitingTouch&) { return std::string("awaitingTouch"); },
                               [](const Mounting&) { return std::string("mounting"); },
                               [](const MountingThenLock&) { return std::string("mountingThenLock"); },
                               [](const ForceDetaching&) { return std::string("forceDetaching"); },
                               [](const Detaching& s) { return "detaching(" + text(s.mountPoint) + ")"; }},
                    value);
}

// Handlers are picked by type, so their order is free. A missing event stops the build, but a new
// field on an existing event does not: it has to be added to the text by hand.
std::string VaultEvent::description() const {
  return std::visit(
      Overloaded{[](const AssertionFailed& e) { return "assertionFailed(" + e.error.description() + ")"; },
                 [](const Mounted& e) { return "mounted(" + text(e.mountPoint) + ")"; },
                 [](const MountFailed& e) { return "mountFailed(" + e.error.description() + ")"; },
                 [](const DetachFailed& e) {
                   // heldText brings its own separator, so nothing is added between the parts:
                   // "detachFailed(/media/v; held by vim[12]; sealed)", or
                   // "detachFailed(/media/v)" when there is nothing to report.
                   return "detachFailed(" + text(e.mountPoint) + heldText(e.holders, e.sealed) + ")";
                 },
                 [](const LockStalled& e) { return "lockStalled(" + text(e.holders) + ")"; },
                 [](const UnlockRequested&) { return std::string("unlockRequested"); },
                 [](const KeyInserted&) { return std::string("keyInserted"); },
                 [](const KeyRemoved&) { return std::string("keyRemoved"); },
                 [](const AssertionSucceeded&) { return std::string("assertionSucceeded"); },
                 [](const GraceExpired&) { return std::string("graceExpired"); },
                 [](const WillSleep&) { return std::string("willSleep"); },
                 [](const Detached& e) {
                   // When no process was ended the list part is empty, giving "detached()", or
                   // "detached(; changes lost)" if the final sync failed.
                   return "detached(" + text(e.ended) + (e.changesLost ? "; changes lost" : "") + ")";
                 },
                 [](const ExternallyUnmounted&) { return std::string("externallyUnmounted"); },
                 [](const LockRetryRequested&) { return std::string("lockRetryRequested"); },
                 [](const LockNow&) { return std::string("lockNow"); },
                 [](const LockRequested&) { return std::string("lockRequested"); },
                 [](const HoldersFound& e) { return "holdersFound(" + text(e.holders) + ")"; },
                 [](const DetachRefused& e) { return "detachRefused(" + e.error.description() + ")"; },
                 [](const LockDeclined&) { return std::string("lockDeclined"); }},
      value);
}

// AwaitingTouch and Unlocked in these handlers are the notice's own nested types, not the states
// of the same name; this Unlocked carries no mount point.
std::string VaultNotice::description() const {
  return std::visit(
      Overloaded{[](const UnlockFailed& n) {
                   // The folder is added only when the failure came with one, so an empty string
                   // leaves no dangling label.
                   const std::string where = n.missingFolder.empty() ? "" : "; folder missing: " + n.missingFolder;
                   return "unlockFailed(" + n.error.description() + where + ")";
                 },
                 [](const LockStuck& n) { return "lockStuck(" + text(n.mountPoint) + "; " + text(n.holders) + ")"; },
                 [](const AwaitingTouch&) { return std::string("awaitingTouch"); },
                 [](const Unlocked&) { return std::string("unlocked"); },
                 [](const ForcedLock& n) {
                   // The programs are plain names without pids, so they are joined here rather
                   // than by text(), which takes VolumeHolder values.
                   std::string names;
                   for (const auto& p : n.programs) names += (names.empty() ? "" : ", ") + p;
                   return "forcedLock(" + names + ")";
                 },
                 [](const Relocked&) { return std::string("relocked"); },
                 [](const LockFailed& n) {
                   const std::string held = heldText(n.holders, n.sealed);
                   // Here the held text stands first inside the parentheses, so its leading "; "
                   // is dropped: "; held by vim[12]; sealed" becomes "lockFailed(held by vim[12];
                   // sealed)". The empty case is split off first, since substr(2) on an empty
                   // string throws.
                   return held.empty() ? std::string("lockFailed") : "lockFailed(" + held.substr(2) + ")";
                 },
                 [](const FilesystemNeedsRepair&) { return std::string("filesystemNeedsRepair"); },
                 [](const LatestChangesHidden&) { return std::string("latestChangesHidden"); },
                 [](const Repaired&) { return std::string("repaired"); },
                 [](const LockQuestion& n) { return "lockQuestion(" + text(n.mountPoint) + "; " + text(n.holders) + ")"; },
                 [](const StaysUnlocked& n) {
                   // A missing error means that the user declined the lock, and it must be tested
                   // before the error is read.
                   return "staysUnlocked(" + (n.error ? n.error->description() : std::string("declined")) + ")";
                 },
                 [](const ChangesLost&) { return std::string("changesLost"); },
                 [](const WritesWaiting& n) { return "writesWaiting(" + std::to_string(n.since) + ")"; },
                 [](const WritesFailed& n) {
                   // Lack of space takes precedence and the cause is then not printed:
                   // "writesFailed(1700000000; no space)". The time stays in raw epoch seconds.
                   return "writesFailed(" + std::to_string(n.since) + "; " + (n.lackOfSpace ? "no space" : n.cause) +
                          ")";
                 },
                 [](const WaitingForDiskService& n) {
                   // The flag chooses the operation that waits: locking with 30 seconds left reads
                   // "waitingForDiskService(lock; 30)".
                   return std::string(n.locking ? "waitingForDiskService(lock; " : "waitingForDiskService(unlock; ") +
                          std::to_string(n.secondsLeft) + ")";
                 }},
      value);
}

// Only the grace timer and the notification carry data, so the other effects print a bare name.
std::string VaultEffect::description() const {
  // A notification nests the notice's own text, for example "notify(lockFailed(sealed))", so a
  // change to a notice's wording shows up in effect texts too.
  return std::visit(
      Overloaded{[](const StartGraceTimer& f) { return "startGraceTimer(" + std::to_string(f.seconds) + ")"; },
                 [](const Notify& f) { return "notify(" + f.notice.description() + ")"; },
                 [](const DeriveAndUnwrap&) { return std::string("deriveAndUnwrap"); },
                 [](const Mount&) { return std::string("mount"); },
                 [](const CancelGraceTimer&) { return std::string("cancelGraceTimer"); },
                 [](const ForceDetach&) { return std::string("forceDetach"); },
                 [](const ZeroizeKey&) { return std::string("zeroizeKey"); },
                 [](const ZeroizeSecrets&) { return std::string("zeroizeSecrets"); },
                 [](const StartLockRetry&) { return std::string("startLockRetry"); },
                 [](const RetryDetachNow&) { return std::string("retryDetachNow"); },
                 [](const CancelLockRetry&) { return std::string("cancelLockRetry"); },
                 [](const DetachNormally&) { return std::string("detachNormally"); }},
      value);
}

}  // namespace kavri
