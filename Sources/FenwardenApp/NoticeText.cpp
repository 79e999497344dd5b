#include "FenwardenApp/NoticeText.hpp"

#include "FenwardenCore/UserFacingMessage.hpp"

namespace kavri {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::pair<std::string, std::string> noticeText(const VaultNotice& notice, const std::string& vaultLabel) {
  std::string body = std::visit(
      Overload{
          [](const VaultNotice::UnlockFailed& c) {
            return "Unlock failed: " + (c.missingFolder.empty() ? UserFacingMessage::text(c.error)
                                                                : UserFacingMessage::folderMissing(c.missingFolder));
          },
          [](const VaultNotice::LockStuck&) -> std::string {
            return "Still can\u2019t eject the disk \u2014 close the apps using it.";
          },
          [](const VaultNotice::AwaitingTouch&) -> std::string { return "Touch your key to unlock"; },
          [](const VaultNotice::Unlocked&) -> std::string { return "Unlocked and mounted"; },
          [](const VaultNotice::ForcedLock& c) -> std::string {
            std::string programs;
            for (std::size_t i = 0; i < c.programs.size(); ++i) {
              programs += (i == 0 ? "" : i + 1 == c.programs.size() ? " and " : ", ") + c.programs[i];
            }
            return "Force-locked \u2014 closed " + programs + "; any unsaved files in them may be lost";
          },
          [](const VaultNotice::Relocked&) -> std::string { return "Locked"; },
          [](const VaultNotice::LockFailed&) -> std::string {
            return "Locking \u2014 the disk is in use and still mounted. The key has been wiped from memory; KAVRI "
                   "keeps trying to eject it.";
          },
          [](const VaultNotice::LockQuestion&) -> std::string {
            return "In use \u2014 close the programs using it, or choose Lock again.";
          },
          [](const VaultNotice::StaysUnlocked& c) -> std::string {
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
          [](const VaultNotice::LatestChangesHidden&) -> std::string {
            return "Opened read-only. The drive wasn\u2019t locked cleanly last time, so its latest saved changes "
                   "aren\u2019t shown. Lock it and unlock it normally to see them.";
          },
      },
      notice.value);
  return {vaultLabel, std::move(body)};
}

}  // namespace kavri
