// The VolumeManager over the disk tools (DiskTools): creates encrypted
// sparse bundles, attaches them with the passphrase on standard input, lists
// what is attached, finds who holds a volume open, detaches through
// the escalating ladder and checks a volume after a forced eject: before it
// is mounted when the attach finds the forced-eject marker (a desktop user's
// tools can check only an unmounted container), else once it is mounted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class HdiutilVolumeManager final : public VolumeManager {
 public:
  HdiutilVolumeManager() = default;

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

  // Resets the thumbnail cache; ignores every failure.
  static void clearQuickLookCache() noexcept;

  // The readers of tool output, exposed so they are tested by table (the
  // argument lists are DiskTools').
  static void throwIfFailed(const ProcessResult& result);
  // The error a tool's failed run stands for: its exit status alone names
  // the kind (FenwardenCore/ToolContract.hpp); the tool's words travel on for
  // the log. `forced`: the run was a forced detach, which ejects even when
  // its write-back fails.
  static FenwardenError errorFor(const ProcessResult& result, bool forced = false);
  static std::optional<MountPoint> parseAttachPlist(std::span<const std::uint8_t> output);
  static std::optional<MountPoint> parseInfoPlist(std::span<const std::uint8_t> output,
                                                  const std::filesystem::path& bundle);
  // What a check's exit status says: sound, or damage found; any other
  // status is a check that could not run, which is no finding.
  static std::optional<bool> checkVerdict(std::int64_t exitCode);

 private:
  // The image attached unmounted for a check, and what the check found.
  struct EarlyCheck {
    std::string container;
    std::optional<bool> verdict;
  };
  static std::optional<EarlyCheck> checkBeforeMount(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                                                    bool readOnly);
  static MountPoint attachMounted(const std::filesystem::path& bundle,
                                  const std::optional<std::filesystem::path>& mountpoint,
                                  const SecureBytes& passphrase, bool readOnly);

  static void postAttachHardening(const std::filesystem::path& mountPath) noexcept;
  // The detach itself, without the thumbnail reset; answers what the tool
  // printed (DetachReportLines).
  static std::string detachImage(const MountPoint& mount, bool force);

  std::mutex verdictsLock_;
  // The verdicts of the checks made before mounting, by the container's
  // device, until checkAfterForcedEject() hands them out.
  std::map<std::string, bool> verdicts_;
  // The images attachUnmounted() set up, until their attach() mounts them
  // or takes them down again.
  std::set<std::string> setUp_;
};

}  // namespace kavri
