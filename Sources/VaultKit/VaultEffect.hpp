// VaultEffect: the orders of the drive state machine. The coordinator carries
// them out in list order after it has stored the new state.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "VaultKit/CaseValue.hpp"
#include "VaultKit/VaultNotice.hpp"

namespace kavri {

struct VaultEffect : CaseValue<VaultEffect> {
  // Start (or restart) the grace timer.
  struct StartGraceTimer {
    std::int64_t seconds = 0;
    bool operator==(const StartGraceTimer&) const = default;
  };
  // Hand the notice to the owner.
  struct Notify {
    VaultNotice notice;
    bool operator==(const Notify&) const = default;
  };
  // Derive the key's secret and unwrap the master key.
  struct DeriveAndUnwrap {
    bool operator==(const DeriveAndUnwrap&) const = default;
  };
  // Attach and mount the image with the held master key.
  struct Mount {
    bool operator==(const Mount&) const = default;
  };
  struct CancelGraceTimer {
    bool operator==(const CancelGraceTimer&) const = default;
  };
  // Detach the image: normally, then by force.
  struct ForceDetach {
    bool operator==(const ForceDetach&) const = default;
  };
  // Detach the image once, normally, for a lock the user chose; report
  // detached, holdersFound or detachRefused.
  struct DetachNormally {
    bool operator==(const DetachNormally&) const = default;
  };
  // Zero and drop the held master key.
  struct ZeroizeKey {
    bool operator==(const ZeroizeKey&) const = default;
  };
  // Zero the master key, forget the mount point and the read-only request,
  // and cancel the lock retries.
  struct ZeroizeSecrets {
    bool operator==(const ZeroizeSecrets&) const = default;
  };
  // Start background lock retries after the initial delay.
  struct StartLockRetry {
    bool operator==(const StartLockRetry&) const = default;
  };
  // Restart background lock retries with an immediate attempt.
  struct RetryDetachNow {
    bool operator==(const RetryDetachNow&) const = default;
  };
  struct CancelLockRetry {
    bool operator==(const CancelLockRetry&) const = default;
  };

  using Case = std::variant<StartGraceTimer, Notify, DeriveAndUnwrap, Mount, CancelGraceTimer, ForceDetach, ZeroizeKey,
                            ZeroizeSecrets, StartLockRetry, RetryDetachNow, CancelLockRetry, DetachNormally>;
  Case value;

  template <class C>
  requires std::is_constructible_v<Case, C> VaultEffect(C c) : value(std::move(c)) {}  // NOLINT: each case is an effect

  std::string description() const;

  bool operator==(const VaultEffect&) const = default;
};

}  // namespace kavri
