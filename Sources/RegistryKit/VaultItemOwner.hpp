// VaultItemOwner: what a drive item asks of the registry that owns it. The
// item holds its owner weakly and finds it gone once the registry is; every
// call is made on the owner's executor (the main thread).
#pragma once

#include <functional>
#include <optional>

#include "FenwardenCore/SecureBytes.hpp"
#include "RegistryKit/RegistryTypes.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class VaultItemOwner {
 public:
  virtual ~VaultItemOwner() = default;

  // The parts the item's coordinator and its prompts are made with.
  virtual const RegistryTypes::Parts& parts() const noexcept = 0;
  // From the first quit call on, no unlock starts.
  virtual bool quitting() const noexcept = 0;
  // Whether a key is plugged in: as the watcher knows it now, and by a
  // listing off the main executor.
  virtual bool keyAttachedNow() const = 0;
  virtual void anyKeyPresent(std::function<void(bool)> answer) = 0;
  // Offers a typed PIN to the decoy drive first; answers true when it was
  // the decoy password.
  virtual void tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) = 0;
  // Where the placeholder holds the drive's mount point now, if it does:
  // the attach then sets its image up while the placeholder leaves.
  virtual std::optional<MountPoint> placeholderMount() const = 0;
  // Clears the drive's mount point (the placeholder leaves) before an attach.
  virtual void makeWayForAttach(std::function<void()> done) = 0;
  // A lock ends any key addition under way.
  virtual void addKeyCancel() = 0;
  // After an unlock: learns whether the drive has a decoy password, then
  // keeps its real container before the decoy region.
  virtual void recallDecoyPassword(VaultItemPtr item, MountPoint mount, std::function<void()> done) = 0;
  virtual void enforceRealPartitionLimit(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                         std::function<void()> done) = 0;
  // After a lock: the placeholder holds the drive's mount point again.
  virtual void ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) = 0;
};

}  // namespace kavri
