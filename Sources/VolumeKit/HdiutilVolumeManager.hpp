// The VolumeManager over the disk tools (ToolPaths): creates encrypted
// sparse bundles, attaches them with the passphrase on standard input, lists
// what is attached, finds who holds a volume open (lsof), detaches through
// the escalating ladder and checks a volume after a forced eject.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VolumeKit/ProcessRunner.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class HdiutilVolumeManager final : public VolumeManager {
 public:
  HdiutilVolumeManager() = default;

  void create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
              const SecureBytes& passphrase) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  void detach(const MountPoint& mount, bool force) override;
  void detachScratch(const MountPoint& mount, bool force) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;
  std::vector<VolumeHolder> holders(const MountPoint& mount) override;
  std::optional<bool> checkAfterForcedEject(const MountPoint& mount) override;

  // Resets the thumbnail cache; ignores every failure.
  static void clearQuickLookCache() noexcept;

  // The argument lists and the readers of tool output, exposed so they are
  // tested by table.
  static std::vector<std::string> createArguments(const std::filesystem::path& at, std::int64_t sizeMB,
                                                  const std::string& volumeName);
  static std::vector<std::string> attachArguments(const std::filesystem::path& bundle,
                                                  const std::optional<std::filesystem::path>& mountpoint,
                                                  bool readOnly);
  static void throwIfFailed(const ProcessResult& result);
  static std::optional<MountPoint> parseAttachPlist(std::span<const std::uint8_t> output);
  static std::optional<MountPoint> parseInfoPlist(std::span<const std::uint8_t> output,
                                                  const std::filesystem::path& bundle);
  static std::vector<VolumeHolder> parseLsof(const std::string& text);

 private:
  static void postAttachHardening(const std::filesystem::path& mountPath) noexcept;
  // The detach itself, without the thumbnail reset.
  static void detachImage(const MountPoint& mount, bool force);
};

}  // namespace kavri
