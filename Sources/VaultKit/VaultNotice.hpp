// VaultNotice: what the user is to be told about a drive. The drive item turns
// each one into a notification or an alert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "VaultKit/CaseValue.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

struct VaultNotice : CaseValue<VaultNotice> {
  struct UnlockFailed {
    explicit UnlockFailed(FenwardenError e, std::string folder = {})
        : error(std::move(e)), missingFolder(std::move(folder)) {}
    FenwardenError error;
    // Where the drive's folder was, when the failure came of its being gone
    // (renamed or deleted while registered); empty otherwise.
    std::string missingFolder;
    bool operator==(const UnlockFailed&) const = default;
  };
  // Locking still fails after repeated retries; these processes hold it.
  struct LockStuck {
    MountPoint mountPoint;
    std::vector<VolumeHolder> holders;
    bool operator==(const LockStuck&) const = default;
  };
  struct AwaitingTouch {
    bool operator==(const AwaitingTouch&) const = default;
  };
  struct Unlocked {
    bool operator==(const Unlocked&) const = default;
  };
  // Locked by detaching the image, ending these programs, which held its
  // volume (never empty: a lock that ended nothing is relocked).
  struct ForcedLock {
    std::vector<std::string> programs;
    bool operator==(const ForcedLock&) const = default;
  };
  // The lock the user chose finds the volume held: the user is asked whether
  // to close these processes and lock, or to keep the drive unlocked.
  struct LockQuestion {
    MountPoint mountPoint;
    std::vector<VolumeHolder> holders;
    bool operator==(const LockQuestion&) const = default;
  };
  // The lock the user chose did not happen: the drive stays unlocked. Without
  // an error the user declined it; with one, the detach could not be done
  // safely (syncFailed: the disk that holds the drive is full).
  struct StaysUnlocked {
    std::optional<FenwardenError> error;
    bool operator==(const StaysUnlocked&) const = default;
  };
  // The drive is locked, but what was written since the last save was lost
  // with the final sync.
  struct ChangesLost {
    bool operator==(const ChangesLost&) const = default;
  };
  // The drive is locked again: its volume vanished from outside, or nothing
  // held it when it was detached.
  struct Relocked {
    bool operator==(const Relocked&) const = default;
  };
  // The detach failed; retries go on in the background. The holders are
  // those the tool named (none when it named nobody); sealed: nothing the
  // drive had not served yet is served any more.
  struct LockFailed {
    std::vector<DetachReportLines::Holder> holders{};
    bool sealed = false;
    bool operator==(const LockFailed&) const = default;
  };
  // The check after an earlier forced eject found file-system errors.
  struct FilesystemNeedsRepair {
    bool operator==(const FilesystemNeedsRepair&) const = default;
  };

  // The unlock the user asked to repair the drive repaired its file system
  // and mounted it.
  struct Repaired {
    bool operator==(const Repaired&) const = default;
  };

  // Opened read-only from a drive that was not locked cleanly: its latest
  // saved changes are not shown.
  struct LatestChangesHidden {
    bool operator==(const LatestChangesHidden&) const = default;
  };

  // The disk that holds the open drive is full: the drive's latest changes
  // wait for space from `since` (seconds since the epoch) on, for the
  // helper's bounded wait, and are lost unless space comes by then.
  struct WritesWaiting {
    std::int64_t since = 0;
    bool operator==(const WritesWaiting&) const = default;
  };
  // A write of the open drive failed for good: the changes made since
  // `since` that were not yet saved to the disk are lost. For lack of space
  // on the disk that holds it, or else for `cause` (the system's words).
  struct WritesFailed {
    std::int64_t since = 0;
    bool lackOfSpace = false;
    std::string cause;
    bool operator==(const WritesFailed&) const = default;
  };

  // An unlock's attach, or a lock's detach, has waited on the disk service
  // for a while; its tools wait at most `secondsLeft` more for the answer.
  struct WaitingForDiskService {
    bool locking = false;
    int secondsLeft = 0;
    bool operator==(const WaitingForDiskService&) const = default;
  };

  using Case = std::variant<UnlockFailed, LockStuck, AwaitingTouch, Unlocked, ForcedLock, Relocked, LockFailed,
                            FilesystemNeedsRepair, LatestChangesHidden, LockQuestion, StaysUnlocked, ChangesLost,
                            Repaired, WritesWaiting, WritesFailed, WaitingForDiskService>;
  Case value;

  template <class C>
  requires std::is_constructible_v<Case, C> VaultNotice(C c) : value(std::move(c)) {}  // NOLINT: each case is a notice

  std::string description() const;

  bool operator==(const VaultNotice&) const = default;
};

}  // namespace kavri
