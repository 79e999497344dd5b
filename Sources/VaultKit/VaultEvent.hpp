// VaultEvent: what moves a drive from one state to the next.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "VaultKit/CaseValue.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

struct VaultEvent : CaseValue<VaultEvent> {
  // Deriving the key's secret or unwrapping the master key failed.
  struct AssertionFailed {
    FenwardenError error;
    bool operator==(const AssertionFailed&) const = default;
  };
  struct Mounted {
    MountPoint mountPoint;
    bool operator==(const Mounted&) const = default;
  };
  // No master key at mount time, or the attach failed.
  struct MountFailed {
    FenwardenError error;
    bool operator==(const MountFailed&) const = default;
  };
  // Every detach attempt failed; the tool said these still hold the drive,
  // and whether it stopped serving what it had not served yet.
  struct DetachFailed {
    MountPoint mountPoint;
    std::vector<DetachReportLines::Holder> holders{};
    bool sealed = false;
    bool operator==(const DetachFailed&) const = default;
  };
  // The background lock retries keep failing; these processes hold the volume.
  struct LockStalled {
    std::vector<VolumeHolder> holders;
    bool operator==(const LockStalled&) const = default;
  };
  struct UnlockRequested {
    bool operator==(const UnlockRequested&) const = default;
  };
  struct KeyInserted {
    bool operator==(const KeyInserted&) const = default;
  };
  // The key was pulled.
  struct KeyRemoved {
    bool operator==(const KeyRemoved&) const = default;
  };
  // The unwrapped master key is held.
  struct AssertionSucceeded {
    bool operator==(const AssertionSucceeded&) const = default;
  };
  struct GraceExpired {
    bool operator==(const GraceExpired&) const = default;
  };
  // System sleep, the screen lock or the idle timeout.
  struct WillSleep {
    bool operator==(const WillSleep&) const = default;
  };
  struct Detached {
    // The processes a forced detach ended because they held the volume;
    // none when nothing had to be ended (a normal detach, or a forced one
    // that found nothing holding it).
    std::vector<VolumeHolder> ended;
    // The final sync failed: the image is gone with the changes written
    // since the last sync.
    bool changesLost = false;
    bool operator==(const Detached&) const = default;
  };
  // The volume went away without the coordinator.
  struct ExternallyUnmounted {
    bool operator==(const ExternallyUnmounted&) const = default;
  };
  // The user had the holding applications quit; try again now.
  struct LockRetryRequested {
    bool operator==(const LockRetryRequested&) const = default;
  };
  // The panic shortcut, or the user's answer to close what holds the
  // volume: lock now, by force, without the grace period that a pulled key
  // allows.
  struct LockNow {
    bool operator==(const LockNow&) const = default;
  };
  // The user chose Lock from the menu: a normal detach first, and the user
  // is asked before anything that holds the volume is ended.
  struct LockRequested {
    bool operator==(const LockRequested&) const = default;
  };
  // The normal detach of a lock the user chose found the volume held.
  struct HoldersFound {
    std::vector<VolumeHolder> holders;
    bool operator==(const HoldersFound&) const = default;
  };
  // The normal detach of a lock the user chose failed for a reason that
  // closing programs does not mend (its last changes could not be written,
  // the disk service is not running, the tool could not run): the volume
  // stays mounted.
  struct DetachRefused {
    FenwardenError error;
    bool operator==(const DetachRefused&) const = default;
  };
  // The user chose to keep the drive unlocked rather than close what holds it.
  struct LockDeclined {
    bool operator==(const LockDeclined&) const = default;
  };

  using Case = std::variant<AssertionFailed, Mounted, MountFailed, DetachFailed, LockStalled, UnlockRequested,
                            KeyInserted, KeyRemoved, AssertionSucceeded, GraceExpired, WillSleep, Detached,
                            ExternallyUnmounted, LockRetryRequested, LockNow, LockRequested, HoldersFound,
                            DetachRefused, LockDeclined>;
  Case value;

  template <class C>
  requires std::is_constructible_v<Case, C> VaultEvent(C c) : value(std::move(c)) {}  // NOLINT: each case is an event

  std::string description() const;

  bool operator==(const VaultEvent&) const = default;
};

}  // namespace kavri
