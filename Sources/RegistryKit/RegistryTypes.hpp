// RegistryTypes: what the registry shares with its drive items and its flow
// objects: the parts it is made of, the hooks tests replace, the open decoy
// drive's session, and the settings keys, texts and disk steps that both the
// registry and its flows use. VaultRegistry derives from it, so each is also
// known by its registry name (VaultRegistry::Parts, ...); the flows and the
// items include this header instead of the registry's, which includes theirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "RegistryKit/CreationTokens.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class DeviceWatcher;
class ScreenLockWatcher;
class SleepMonitor;
class VaultItem;
class VolumeWatcher;
class WriteTroubleWatcher;

using VaultItemPtr = std::shared_ptr<VaultItem>;

struct RegistryTypes {

  // The watchers start() wires up, each made on demand; a factory that
  // answers null leaves that source unwatched (tests drive the handlers
  // directly instead).
  struct Watchers {
    // Default: the hidraw watcher with a 0.5-second debounce.
    std::function<std::shared_ptr<DeviceWatcher>()> keys;
    // Default: logind on the system bus. onWillSleep runs on its thread.
    std::function<std::shared_ptr<SleepMonitor>(std::function<void()> onWillSleep)> sleep;
    // Default: the mount table. onUnmount runs on its thread.
    std::function<std::shared_ptr<VolumeWatcher>(std::function<void(const std::string&)> onUnmount)> volumes;
    // Default: logind's session Lock and the desktop's screen savers on D-Bus.
    std::function<std::shared_ptr<ScreenLockWatcher>(std::function<void()> onLocked)> screenLock;
    // Default: the disk tools' state folder. onChange runs on its thread.
    std::function<std::shared_ptr<WriteTroubleWatcher>(std::function<void()> onChange)> writeTrouble;
  };

  // The decoy drive's share of an unlock.
  struct DecoyHooks {
    // Any thread, may block: whether `pin` is the password of the decoy drive
    // kept in the drive folder `root`, answered as the control-block key it
    // derives (none when it is not), so opening need not derive it again.
    // Default: decoyKey.
    std::function<std::optional<SecureBytes>(const SecureBytes& pin, const std::filesystem::path& root)> matches;
    // Main executor: opens the decoy drive of `item` with the key `matches`
    // answered; `done` runs on the main executor once it is open or its
    // failure was shown.
    std::function<void(SecureBytes key, VaultItemPtr item, std::function<void()> done)> open;
  };

  // The placeholder volume's attach (a stand-in image at a locked drive's
  // mount point). Main executor; `done` gets the mount point, none when
  // nothing was attached.
  using AttachPlaceholder =
      std::function<void(VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done)>;

  // What creating, adding and deleting drives need of the decoy drive, the
  // real-container limit and the placeholder volume. Empty members get the
  // registry's own steps; tests replace them.
  struct DriveHooks {
    // Any thread, may block: the byte offset in a new image at which its
    // decoy band area begins; none when it cannot be told, and the image is
    // then not limited. Default: partitionLimitEnd.
    std::function<std::optional<std::int64_t>(const std::string& vaultID, const std::filesystem::path& bundle)>
        partitionLimitEnd;
    // Any thread, blocks: ends the new image's container at or before
    // limitEnd. Default: limitNewImageNow.
    std::function<void(const std::filesystem::path& bundle, const SecureBytes& passphrase, std::int64_t limitEnd)>
        limitNewImage;
    // Main executor: fills the drive's still empty decoy area with a decoy
    // that nobody can open; `done` once finished. Default: provisionDecoy.
    std::function<void(VaultItemPtr item, std::string vaultID, std::function<void()> done)> provisionDecoy;
    // Main executor: takes the placeholder volume down for good, its image
    // and passphrase included. Default: forgetPlaceholder.
    std::function<void(std::function<void()> done)> forgetPlaceholder;
  };
  // --- Decoy drive and container limit: the blocking disk steps -----------
  // Each runs off the main executor. Empty members get the real ones
  // (ContainerLimit, statvfs, the key's touch wait); tests replace them.
  struct ContainerTools {
    std::function<void(const std::filesystem::path& image, const SecureBytes& passphrase, std::int64_t limitEnd)>
        limitNewImage;
    std::function<ContainerLimit::Extent(const std::string& mountPath)> extent;
    std::function<ContainerLimit::Extent(const std::string& mountPath, std::int64_t limitEnd)> enforce;
    // Whether the volume at the path is mounted read-only; none when unknown.
    std::function<std::optional<bool>(const std::filesystem::path& mountPath)> readOnly;
    // Waits up to the given seconds for a touch of any key, then runs
    // `done` on replyOn whatever happened.
    std::function<void(double seconds, WeakExecutor replyOn, std::function<void()> done)> awaitTouch;
    // Where a volume named "KAVRI" mounts when no mount point is asked for.
    std::function<std::filesystem::path()> fixedMountPoint;
  };
  // -------------------------------------------------------------------------

  // Called with the PIN source of one drive item; answers that item's
  // security-key provider.
  using KeyProviderFactory = std::function<FidoProviderPtr(LibFido2Provider::PINSource pinSource)>;

  // What the registry is made of. Empty members get the real defaults.
  struct Parts {
    ExecutorPtr executor;                    // required: the main executor
    std::shared_ptr<SettingsStore> settings;  // required
    UserInterface ui;                        // required: every port
    ClockPtr clock;                          // default: the system clock
    VolumeManagerPtr volume;                 // default: HdiutilVolumeManager
    KeyProviderFactory keyProvider;          // default: LibFido2Provider, first listed key
    // Cancels every security-key operation in flight, from any thread.
    std::function<void()> cancelKeyOperations;  // default: LibFido2Provider::cancelAllInFlight
    // Where each drive's coordinator runs; default: a serial executor of its
    // own and the system clock.
    std::function<VaultCoordinator::Environment(const std::string& vaultID)> coordinatorEnvironment;
    LockRetryPolicy lockRetry = LockRetryPolicy::defaultPolicy();
    std::function<double()> idleSeconds;        // default: SystemIdle::seconds
    std::function<void()> clearQuickLookCache;  // default: HdiutilVolumeManager's
    Watchers watchers;
    DecoyHooks decoy;
    AttachPlaceholder attachPlaceholder;  // default: attaches nothing
    DriveHooks drives;
    ContainerTools containerTools;        // decoy drive and container limit
  };

  // The open decoy drive, filled by the decoy code when it opens one.
  struct DecoySession {
    std::filesystem::path bundle;  // the real drive's container image
    std::int64_t start = 0;        // band number of the control band
    std::vector<std::int64_t> indices;
    std::filesystem::path wrapper;
    WallTime restoreMTime;
    SecureBytes key;
    std::string vaultID;
  };

  // What a finished creation hands to the create wizard: the recovery words
  // to show, and the token with which only this wizard commits or discards
  // the drive.
  struct CreatedVault {
    std::vector<std::string> words;
    CreateToken token;
  };

  // The flag a drive's limited container leaves in the settings, and the one
  // a limit that failed leaves (a prefix, followed by the drive's id).
  static constexpr const char* realPartitionLimitedKey = "realPartitionLimited.";
  static constexpr const char* realPartitionLimitFailedKey = "realPartitionLimitFailed.";
  static constexpr const char* decoyFullText = "The decoy drive is full. Some of what you just added wasn’t saved.";
  static constexpr const char* decoyNotOpenedText =
      "Your decoy password is set, but the decoy drive couldn’t be opened. Type the decoy password at the PIN prompt "
      "to open it.";
  static constexpr const char* decoyDiskFullText =
      "The disk is full, so the decoy drive couldn’t be locked. Free up space on the disk, then lock it again.";
  static constexpr const char* decoyBusyText =
      "The decoy drive is in use and couldn’t be locked. Close the apps using it, then lock it again.";
  // How long the quit waits for the unlocks under way.
  static constexpr Duration quitAttachBound = std::chrono::seconds(60);

  // The size in MiB of the file system that holds `url`; 256000 when it
  // cannot be read or is under one MiB.
  static std::int64_t defaultCapacityMB(const std::filesystem::path& url);
  // The byte offset of the decoy region of the image; none when it has none.
  static std::optional<std::int64_t> partitionLimitEnd(const std::string& vaultID, const std::filesystem::path& bundle);
  // The end the decoy image's own container must keep: before the decoy
  // region, and small enough that every band the image can write (its
  // partition tables included) fits in the reserved slots.
  static std::optional<std::int64_t> decoyContainerEnd(const SparsebundleLayout& layout, std::int64_t start);
};

}  // namespace kavri
