// VolumeManager: the one seam between the drive logic and the disk images.
// Everything the lifecycle and the registry do to an image goes through these
// operations; HdiutilVolumeManager is the production implementation and a
// coordinator only ever sees this interface.
//
// Every operation blocks its calling thread for as long as the disk tools
// run (a detach may take several seconds: it includes the escalating
// fallback). Callers that must stay responsive run them off their own
// executor, one thread per operation, with runBlocking
// (FenwardenCore/Concurrency/Blocking.hpp) and take the Outcome back as an
// event. Implementations may be called from any number of threads at once.
//
// Failures are thrown: FenwardenError cases (unwrapFailed, volumeBusy,
// syncFailed, hdiutilFailure) for what a tool answered, std::system_error when a tool
// could not be launched at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/DetachReportLines.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

// Where an attached image's volume is mounted.
struct MountPoint {
  std::filesystem::path path;
  // The device node of the volume (or of the whole image) under /dev; absent
  // when the tool did not name one. A mount point without one is detached by
  // its path.
  std::optional<std::string> devNode;
  // Mounted read-only from a drive that was not detached cleanly: the
  // latest saved changes, still in the file system's log, are not shown.
  bool latestChangesHidden = false;

  bool operator==(const MountPoint&) const = default;
};

// A process that has files open on a volume.
struct VolumeHolder {
  std::int32_t pid = 0;
  std::string command;  // short command name, as the open-files tool reports it

  bool operator==(const VolumeHolder&) const = default;
};

// What a forced detach did beyond taking the image down.
struct DetachReport {
  // The processes that held the volume and were ended for the detach.
  std::vector<VolumeHolder> ended;
  // The final sync failed: the image is gone, but what was written since the
  // last sync is lost.
  bool changesLost = false;
  // A lock whose every detach failed: what the last one said still holds
  // the volume, and whether a forced one stopped it serving what it had not
  // served yet.
  std::vector<DetachReportLines::Holder> stillHeld{};
  bool sealed = false;

  bool operator==(const DetachReport&) const = default;
};

// Writes that the folder holding an attached drive refused, as its helper
// recorded them: they wait for space on the full disk that holds the drive
// (freeing space in time keeps them), or one failed and what it held is lost.
struct DriveWriteTrouble {
  bool failed = false;
  int error = 0;           // the errno of the refusal
  std::string errorText;   // the system's words for it
  std::int64_t since = 0;  // seconds since the epoch of the first refusal
  // The device nodes and mount points of the drive's image: how the drive
  // is known, as the tool's listing names them.
  std::vector<std::string> devNodes;
  std::vector<std::string> mountPoints;

  // For lack of space (ENOSPC, EDQUOT), which freeing space can mend.
  bool lackOfSpace() const noexcept;
  // Whether this is the drive mounted at `mount`.
  bool concerns(const MountPoint& mount) const;
  bool operator==(const DriveWriteTrouble&) const = default;
};

class VolumeManager {
 public:
  virtual ~VolumeManager() = default;

  // Makes a new encrypted sparse-bundle image of sizeMB MiB at `at`. The
  // passphrase is random key material, never one a person typed (a drive's
  // from its header, the placeholder's, a decoy image's): the image spends
  // no key stretching on it.
  virtual void create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
                      const SecureBytes& passphrase) = 0;

  // Attaches the image and mounts its volume, at `mountpoint` when given.
  // The volume comes back excluded from backups and from the search index.
  virtual MountPoint attach(const std::filesystem::path& bundle,
                            const std::optional<std::filesystem::path>& mountpoint, const SecureBytes& passphrase,
                            bool readOnly) = 0;

  // Sets the image up without mounting its volume, while the place it is
  // to be mounted at is still taken: the attach() that must follow finds it
  // set up and only mounts it, and takes it down again when that fails.
  // Never fails: a set-up that did not work is left to the attach, which
  // reports it as any attach does.
  virtual void attachUnmounted(const std::filesystem::path& /*bundle*/, const SecureBytes& /*passphrase*/,
                               bool /*readOnly*/) {}

  // Repairs the image's file system, then attaches and mounts it for
  // writing as attach() does: for a drive whose file system is damaged.
  // fileSystemDamaged when the repair leaves damage; nothing stays attached
  // after a failure.
  virtual MountPoint repairAndAttach(const std::filesystem::path& bundle, const SecureBytes& passphrase) {
    return attach(bundle, std::nullopt, passphrase, false);
  }

  // Returns once the image is gone; volumeBusy when it stays in use;
  // syncFailed when a normal detach could not write the volume's last
  // changes (the volume then stays mounted). A forced detach whose sync
  // failed still takes the image down and returns.
  virtual void detach(const MountPoint& mount, bool force) = 0;

  // The forced detach, telling what it ended and whether the last changes
  // were lost. Fails as detach does.
  virtual DetachReport forceDetach(const MountPoint& mount) {
    detach(mount, true);
    return {};
  }

  // The same for a volume that never held the user's files (the
  // placeholder): no thumbnail of it can outlive it, so none is reset.
  virtual void detachScratch(const MountPoint& mount, bool force) { detach(mount, force); }

  // The mount point of the image when it is attached with a mounted volume.
  // Paths are compared with symbolic links resolved on both sides.
  virtual std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) = 0;

  // Who holds the volume open, each process once. Never fails: any failure
  // answers an empty list.
  virtual std::vector<VolumeHolder> holders(const MountPoint& /*mount*/) { return {}; }

  // Consumes the forced-eject marker: absent when no forced eject happened
  // since the last call (or no check could run); true when the read-only
  // file-system check of the just attached volume passed, false when it
  // found damage. The check may have been made by the attach, before the
  // volume was mounted. Never fails.
  virtual std::optional<bool> checkAfterForcedEject(const MountPoint& /*mount*/) { return std::nullopt; }

  // Every attached drive whose writes its folder refuses now. Never fails:
  // any failure answers an empty list.
  virtual std::vector<DriveWriteTrouble> writeTroubles() { return {}; }

 protected:
  VolumeManager() = default;
  VolumeManager(const VolumeManager&) = default;
  VolumeManager& operator=(const VolumeManager&) = default;
};

using VolumeManagerPtr = std::shared_ptr<VolumeManager>;

}  // namespace kavri
