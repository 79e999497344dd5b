// PlaceholderFlow: the placeholder volume. While a drive is locked an empty,
// read-only stand-in image named "KAVRI" holds the drive's usual mount point.
// It gives way to every real attach and to the decoy drive, and it keeps away
// while a decoy drive is being opened, so the decoy gets the usual name and
// place. One placeholder for the whole application; its passphrase lives
// only in memory, so the image is of no use beyond this run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class PlaceholderFlow : public RegistryFlow<PlaceholderFlow> {
 public:
  // What the placeholder asks of the registry around it; main executor.
  struct Registry {
    // A decoy drive is open or being opened: it owns the name "KAVRI".
    std::function<bool()> decoyOwnsName;
    // The wrapper folder of the open decoy drive, which stays attached.
    std::function<std::optional<std::filesystem::path>()> decoyWrapper;
    // Whether the drive's image has its real container limited.
    std::function<bool(const VaultItem& item)> limited;
    // The application's own attach; empty for the image attached here.
    RegistryTypes::AttachPlaceholder attach;
    // Blocking steps, off the main executor.
    std::function<void(const std::filesystem::path& image, const SecureBytes& passphrase, std::int64_t limitEnd)>
        limitNewImage;
    std::function<std::filesystem::path()> fixedMountPoint;
  };

  PlaceholderFlow(ExecutorPtr executor, VolumeManagerPtr volume, Registry registry);
  ~PlaceholderFlow();
  PlaceholderFlow(const PlaceholderFlow&) = delete;
  PlaceholderFlow& operator=(const PlaceholderFlow&) = delete;

  void ensureAttached(VaultItemPtr item, std::function<void()> done);
  void detach(std::function<void()> done);
  // Clears the mount point for another attach: the placeholder leaves, and
  // so does one whose attach is still under way.
  void makeWayForAttach(std::function<void()> done);
  // Detaches the placeholder and drops its image, so the next one is new.
  void forget(std::function<void()> done);
  const std::optional<MountPoint>& mount() const noexcept { return mount_; }
  const std::optional<std::filesystem::path>& bundle() const noexcept { return bundle_; }

 private:
  // What the tool said before an attach: the drive's own image or the
  // placeholder is there already.
  struct Seen {
    bool realAttached = false;
    bool placeholderAttached = false;
  };
  void attachUnlessPresent(VaultItemPtr item, Seen seen, std::function<void()> done);
  void attachImage(VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done);
  void clearFixedPlace(VaultItemPtr item, std::filesystem::path image,
                       std::function<void(std::optional<MountPoint>)> done);
  void attachBundle(VaultItemPtr item, std::filesystem::path image,
                    std::function<void(std::optional<MountPoint>)> done);
  void ensureBundle(VaultItemPtr item, std::function<void(Outcome<std::filesystem::path>)> done);
  void whenSettled(std::function<void()> done);
  void settled();

  ExecutorPtr executor_;
  VolumeManagerPtr volume_;
  Registry registry_;
  std::optional<std::filesystem::path> bundle_;
  std::optional<SecureBytes> passphrase_;
  std::optional<MountPoint> mount_;
  int attaching_ = 0;
  std::vector<std::function<void()>> settledWaiters_;
  // Those waiting for the detach under way; null while none is. A second
  // detach would name the placeholder's loop after the first freed it, when
  // the number may be a drive's that was set up meanwhile.
  std::shared_ptr<std::vector<std::function<void()>>> detachWaiters_;
  // Counts the times the placeholder made way for an attach: a look at what
  // is attached, taken before the last of them, is out of date.
  unsigned madeWay_ = 0;
};

}  // namespace kavri
