/*
 * Turns a drive's notice into the title and body shown to the user. The notice holds one of
 * several cases, and a visitor with one lambda per case writes the body, while the drive's label
 * serves as the title unchanged. Some cases add details they carry, such as program names, times
 * or an error's text, and those go through the shared helpers for lists, clock times and
 * user-facing messages.
 */
#include "FenwardenApp/NoticeText.hpp"

#include <ctime>

#include "FenwardenCore/ClockTime.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"

namespace kavri {

namespace {

// Merges several lambdas into one object whose call operator is overloaded, as std::visit needs.
// No lambda here is generic, so a new notice case without its own lambda fails to compile unless
// it converts to a handled one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  // Each name brings the separator before it: with three names, index 0 adds none, index 1 adds a
  // comma and index 2, being last, adds "and". An empty list gives an empty text.
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// Begins with a space because it is appended directly after a full stop.
constexpr const char* copyOpenFiles =
    " Files that are still open may still be readable: copy them to another disk first, then lock the drive.";

}  // namespace

std::pair<std::string, std::string> noticeText(const VaultNotice& notice, const std::string& vaultLabel) {
  // The visitor runs to its end here, so capturing vaultLabel by reference is fine.
  std::string body = std::visit(
      Overload{
          [](const VaultNotice::UnlockFailed& c) {
            // A named missing folder takes precedence over the error, whose text is used only when
            // that name is empty.
            return "Unlock failed: " + (c.missingFolder.empty() ? UserFacingMessage::text(c.error)
                                                                : UserFacingMessage::folderMissing(c.missingFolder));
          },
          [](const VaultNotice::LockStuck&) -> std::string {
            return "Still can\u2019t eject the disk \u2014 close the apps using it.";
          },
          [](const VaultNotice::AwaitingTouch&) -> std::string { return "Touch your key to unlock"; },
          [](const VaultNotice::Unlocked&) -> std::string { return "Unlocked and mounted"; },
          [](const VaultNotice::ForcedLock& c) -> std::string {
            return "Force-locked \u2014 closed " + listed(c.programs) + "; any unsaved files in them may be lost";
          },
          [](const VaultNotice::Relocked&) -> std::string { return "Locked"; },
          [](const VaultNotice::LockFailed& c) -> std::string {
            std::string text =
                "Locking \u2014 the disk is in use and still mounted. The key has been wiped from memory; KAVRI keeps "
                "trying to eject it.";
            // What the disk tool said of the drive it could not take down.
            if (c.holders.empty() && !c.sealed) return text;
            // Reached when there are holders or the drive is sealed. Sealed with no holders still
            // gets a "Held by" sentence, with the unnamed program in place of a list.
            std::vector<std::string> names;
            for (const auto& holder : c.holders) names.push_back(DetachReportLines::describe(holder));
            text += " Held by " + (names.empty() ? std::string("a program KAVRI can\u2019t name") : listed(names)) + ".";
            // The two endings say opposite things about reading: sealed means nothing new can be
            // read, otherwise the files stay readable to the holder.
            return text + (c.sealed ? " Nothing new is read from the drive; files already open may still show what was "
                                      "read."
                                    : " Its files stay readable to what holds it.");
          },
          [](const VaultNotice::LockQuestion&) -> std::string {
            return "In use \u2014 close the programs using it, or choose Lock again.";
          },
          [](const VaultNotice::StaysUnlocked& c) -> std::string {
            // The error is optional and is dereferenced only after this test; the plain sentence
            // covers a drive that stays unlocked without one.
            if (c.error) return UserFacingMessage::text(*c.error);
            return "Not locked. The drive stays unlocked and mounted.";
          },
          [](const VaultNotice::ChangesLost&) -> std::string {
            return "Locked, but the changes since the last save couldn\u2019t be written: the disk that holds the "
                   "drive is full or failing.";
          },
          [](const VaultNotice::FilesystemNeedsRepair&) -> std::string {
            return "The drive was force-ejected last time and its file system has errors. Copy important files "
                   "elsewhere, lock the drive, then choose Repair KAVRI Drive in its menu.";
          },
          [](const VaultNotice::Repaired&) -> std::string {
            return "Repaired and mounted \u2014 KAVRI checked and repaired the drive\u2019s file system; the check "
                   "afterwards found it sound.";
          },
          [&vaultLabel](const VaultNotice::WritesWaiting& c) -> std::string {
            // The time shown is a deadline, not the start: the moment the wait began plus the
            // allowed number of seconds.
            return "The disk that holds \u201c" + vaultLabel +
                   "\u201d is full, so the drive\u2019s latest changes wait for space. Free space on that disk by " +
                   clockTime(c.since + ToolContract::spaceWaitSeconds) +
                   ", or the changes not yet saved to it are lost.";
          },
          [&vaultLabel](const VaultNotice::WritesFailed& c) -> std::string {
            // Only the first half depends on the reason. The cause is quoted just for refused
            // writes, since a full disk already explains itself.
            const std::string why = c.lackOfSpace
                                        ? "The disk that holds \u201c" + vaultLabel + "\u201d stayed full"
                                        : "The folder that holds \u201c" + vaultLabel + "\u201d refused its writes (" +
                                              c.cause + ")";
            // Here the time is the start of the loss, with nothing added to it, unlike the
            // deadline in the waiting notice.
            return why + ": the changes made since " + clockTime(c.since) +
                   " that weren\u2019t yet saved to it are lost." + copyOpenFiles;
          },
          [](const VaultNotice::WaitingForDiskService& c) -> std::string {
            // The same wait serves locking and unlocking, and the ending names what happens when
            // it runs out: a lock leaves the drive mounted, an unlock is undone.
            return "Waiting for the disk service (udisks) to answer. KAVRI waits up to " +
                   std::to_string(c.secondsLeft) + " more seconds; if it doesn\u2019t answer by then, " +
                   (c.locking ? "the drive stays mounted and KAVRI tells you so."
                              : "the unlock is undone and KAVRI tells you so.");
          },
          [](const VaultNotice::LatestChangesHidden&) -> std::string {
            return "Opened read-only. The drive wasn\u2019t locked cleanly last time, so its latest saved changes "
                   "aren\u2019t shown. Lock it and unlock it normally to see them.";
          },
      },
      notice.value);
  return {vaultLabel, std::move(body)};
}

}  // namespace kavri
