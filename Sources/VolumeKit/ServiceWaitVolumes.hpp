// A VolumeManager that tells its owner when the disk tools of one of its
// unlocks or locks say they wait on the desktop's disk service, and how
// long at most they go on waiting: each drive gets one over the shared
// manager, so the word reaches the drive whose operation waits.
#pragma once

#include <functional>

#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class ServiceWaitVolumes final : public VolumeManager {
 public:
  // Runs on the operation's own thread. `locking`: a detach waits, else an
  // attach.
  using Tell = std::function<void(bool locking, int secondsLeft)>;

  ServiceWaitVolumes(VolumeManagerPtr inner, Tell tell);

  void create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
              const SecureBytes& passphrase) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  void attachUnmounted(const std::filesystem::path& bundle, const SecureBytes& passphrase, bool readOnly) override;
  MountPoint repairAndAttach(const std::filesystem::path& bundle, const SecureBytes& passphrase) override;
  void detach(const MountPoint& mount, bool force) override;
  DetachReport forceDetach(const MountPoint& mount) override;
  void detachScratch(const MountPoint& mount, bool force) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;
  std::vector<VolumeHolder> holders(const MountPoint& mount) override;
  std::optional<bool> checkAfterForcedEject(const MountPoint& mount) override;
  std::vector<DriveWriteTrouble> writeTroubles() override;

 private:
  const VolumeManagerPtr inner_;
  const Tell tell_;
};

}  // namespace kavri
