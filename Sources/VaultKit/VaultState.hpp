// VaultState: where one drive is in its life. Only the drive state machine
// decides a move from one state to another; the coordinator stores the result
// and the user interface shows it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "VaultKit/CaseValue.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

struct VaultState : CaseValue<VaultState> {
  // The image is attached and mounted here.
  struct Unlocked {
    MountPoint mountPoint;
    bool operator==(const Unlocked&) const = default;
  };
  // Still mounted; the key was pulled and the grace timer runs.
  struct GracePeriod {
    MountPoint mountPoint;
    bool operator==(const GracePeriod&) const = default;
  };
  // A lock was ordered but the detach failed; retries run in the background.
  struct LockPending {
    MountPoint mountPoint;
    bool operator==(const LockPending&) const = default;
  };
  // Not attached; the initial state.
  struct Locked {
    bool operator==(const Locked&) const = default;
  };
  // The key's secret is being derived: the user is to touch the key.
  struct AwaitingTouch {
    bool operator==(const AwaitingTouch&) const = default;
  };
  // The master key is unwrapped and the image is being attached.
  struct Mounting {
    bool operator==(const Mounting&) const = default;
  };
  // The image is being attached, but must be detached as soon as it is.
  struct MountingThenLock {
    bool operator==(const MountingThenLock&) const = default;
  };
  // A lock the user chose: the normal detach runs, and while something holds
  // the volume the user is asked whether to close it. Still mounted here.
  struct Detaching {
    MountPoint mountPoint;
    bool operator==(const Detaching&) const = default;
  };
  // The image is being detached, normally and then by force.
  struct ForceDetaching {
    bool operator==(const ForceDetaching&) const = default;
  };

  using Case = std::variant<Unlocked, GracePeriod, LockPending, Locked, AwaitingTouch, Mounting, MountingThenLock,
                            ForceDetaching, Detaching>;
  Case value = Locked{};

  VaultState() = default;
  template <class C>
  requires std::is_constructible_v<Case, C> VaultState(C c) : value(std::move(c)) {}  // NOLINT: each case is a state

  // The mount point of unlocked, gracePeriod, lockPending and detaching.
  std::optional<MountPoint> mountPoint() const;
  // "unlocked(/media/x)", "locked", ... for logs and test output.
  std::string description() const;

  bool operator==(const VaultState&) const = default;
};

}  // namespace kavri
