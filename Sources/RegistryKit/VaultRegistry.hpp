// VaultRegistry: the one object that knows every registered drive. It owns
// one VaultItem per drive, keeps the list of drive folders in the settings,
// reconciles the drives with the images still attached at start-up, and turns
// the outside world (keys plugged in and pulled, sleep, the screen lock,
// idleness, volumes vanishing, the panic shortcut, quitting) into events for
// the drives' coordinators.
//
// Everything runs on the one executor it is given (the application's main
// thread; a ManualExecutor in tests): every member below is called there, and
// every published value changes there. Blocking work (disk tools, headers,
// key listings) runs through runBlocking and comes back to that executor
// before it touches any field. Operations that finish later take a callback
// that runs on that executor.
//
// The class is split over several files, one per concern (VaultRegistry.cpp:
// the persisted list and settings; ...Start.cpp: start-up and the watchers;
// ...AutoLock.cpp: the automatic locking and unlocking; ...Drives.cpp: adding,
// forgetting and deleting drives; ...PartitionLimit.cpp: the real-container
// limit's tools; ...Decoy.cpp: the decoy password check). A flow with state
// of its own is an object of its own (PlaceholderFlow: the placeholder
// volume; QuitFlow: locking for quitting; KeysFlow: adding and revoking keys;
// CreateFlow: creating a drive; DecoyFlow: the decoy drive;
// PartitionLimitFlow: limiting a drive in use). Each reaches the registry
// only through the few links its Registry struct names; they are made and
// tied to the registry in VaultRegistryFlows.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "RegistryKit/CreationTokens.hpp"
#include "RegistryKit/UnavailableDrive.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class CreateFlow;
class DecoyFlow;
class DeviceWatcher;
class KeysFlow;
class PartitionLimitFlow;
class PlaceholderFlow;
class QuitFlow;
class ScreenLockWatcher;
class SleepMonitor;
class VaultItem;
class VolumeWatcher;

using VaultItemPtr = std::shared_ptr<VaultItem>;

class VaultRegistry : public std::enable_shared_from_this<VaultRegistry> {
 public:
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

  // Settings keys and their defaults.
  static constexpr const char* defaultsKey = "vaultPaths";
  static constexpr const char* idleLockMinutesKey = "idleLockMinutes";
  static constexpr const char* unlockOnInsertKey = "unlockOnInsert";
  static constexpr std::int64_t defaultIdleLockMinutes = 15;
  static constexpr Duration idleTestInterval = std::chrono::seconds(30);

  static std::shared_ptr<VaultRegistry> create(Parts parts);
  // The process's registry, once the application installed it.
  static std::shared_ptr<VaultRegistry> shared();
  static void installShared(std::shared_ptr<VaultRegistry> registry);

  ~VaultRegistry();
  VaultRegistry(const VaultRegistry&) = delete;
  VaultRegistry& operator=(const VaultRegistry&) = delete;

  // --- Published values -------------------------------------------------
  Observable<std::vector<VaultItemPtr>> vaults;
  Observable<std::optional<std::string>> lastError;
  Observable<std::optional<MountPoint>> decoyMount;

  // A stored drive that is not registered this run: its folder is gone, is
  // refused (a symbolic link, someone else's: never followed, its header
  // neither read nor written), or its header can't be read. It stays in the
  // stored list, tried again at the next start, until the user removes it.
  using UnavailableDrive = kavri::UnavailableDrive;
  const std::vector<UnavailableDrive>& unavailableDrives() const noexcept { return unavailable_; }
  std::vector<std::string> unresolvedPaths() const;
  // Takes an unavailable drive off the stored list; its files stay.
  void forgetUnavailable(const std::string& path);
  const Parts& parts() const noexcept { return parts_; }

  // --- Settings (read on every call) ------------------------------------
  std::int64_t idleLockMinutes() const;
  bool unlockOnInsert() const;

  // --- Keys -------------------------------------------------------------
  // Whether a key is plugged in, by a listing off the main executor.
  void anyKeyPresent(std::function<void(bool)> answer);
  // The watcher's own knowledge; false before the watchers started.
  bool keyAttachedNow() const;

  // --- Start-up (VaultRegistryStart.cpp) ---------------------------------
  // Loads the stored list (its headers off the executor), reconciles the
  // drives and then starts the watchers; returns at once. `reconciled` runs
  // after the watchers started.
  void start(std::function<void()> reconciled = {});

  // --- Automatic locking and unlocking (VaultRegistryAutoLock.cpp) ---------
  // Entry points of the watchers; main executor.
  void handleInsert();
  void handleRemove();
  // `settled` runs once every drive had its chance to lock (the sleep may
  // go on then).
  void handleSleep(std::function<void()> settled = {});
  void handleUnmount(const std::string& path);
  void lockAllMounted();
  void panicLock();
  void runIdleTest();

  // --- Quitting (QuitFlow) -------------------------------------------------
  // Detaches the decoy drive, the placeholder and every attached drive image
  // directly; `done` runs on the main executor when all is done, and not
  // before every unlock under way has ended or been locked (at most
  // quitAttachBound). From the first call on, no unlock starts.
  void lockAllForQuit(std::function<void()> done);
  bool quitting() const noexcept;
  static constexpr Duration quitAttachBound = std::chrono::seconds(60);

  // --- Decoy drive (DecoyFlow, VaultRegistryDecoy.cpp) ---------------------
  // Offers a typed PIN to the decoy drive first; answers true when it was
  // the decoy password (the decoy is then opened and the PIN is not kept).
  // While a decoy drive is open every PIN goes to the real unlock.
  void tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer);
  void lockDecoy(std::function<void()> done);
  static bool matchesDecoyPassword(const SecureBytes& pin, const std::filesystem::path& vaultRoot);
  // The control-block key that `pin` derives when it is the decoy password
  // of the drive at vaultRoot; none otherwise, and on every failure.
  static std::optional<SecureBytes> decoyKey(const SecureBytes& pin, const std::filesystem::path& vaultRoot);
  // The same with the key derivation given, for tests that count its runs.
  static std::optional<SecureBytes> decoyKey(const SecureBytes& pin, const std::filesystem::path& vaultRoot,
                                             const DecoyVault::KeyDerivation& derive);

  // --- Decoy drive: password, provisioning, state (DecoyFlow) ---------------
  // The per-drive flag older versions kept in the settings: read once at
  // start, then removed (DecoyMarker keeps the answer instead).
  static constexpr const char* decoyPasswordConfiguredKey = "decoyPasswordConfigured.";
  static constexpr const char* decoyFullText = "The decoy drive is full. Some of what you just added wasn’t saved.";
  static constexpr const char* decoyNotOpenedText =
      "Your decoy password is set, but the decoy drive couldn’t be opened. Type the decoy password at the PIN prompt "
      "to open it.";
  static constexpr const char* decoyDiskFullText =
      "The disk is full, so the decoy drive couldn’t be locked. Free up space on the disk, then lock it again.";
  static constexpr const char* decoyBusyText =
      "The decoy drive is in use and couldn’t be locked. Close the apps using it, then lock it again.";
  // `done` runs on the main executor; its failure is a FenwardenError or a
  // DecoySetupError. The password is the caller's, read and left alone.
  void setDecoyPassword(const SecureBytes& password, VaultItemPtr item, std::function<void(Outcome<void>)> done);
  void removeDecoy(VaultItemPtr item, std::function<void(Outcome<void>)> done);
  // Fills an empty decoy region under a random password; reports nothing.
  void provisionDecoy(VaultItemPtr item, std::string vaultID, std::function<void()> done = {});
  const std::optional<DecoySession>& decoySession() const noexcept;
  // A decoy drive is being opened (from its first step until it is open or
  // has failed); the placeholder keeps away meanwhile.
  bool decoyOpening() const noexcept;
  // The decoy is open or opening, and so holds the drives' volume name.
  bool decoyOwnsName() const noexcept;
  // Whether the user set a decoy password for the drive, as far as this run
  // knows: learnt from the real drive each time it is opened (DecoyMarker),
  // from the older settings flag, and from setting or removing one.
  bool isDecoyPasswordConfigured(const std::string& vaultID) const;
  // Main executor. Learns from the real drive just opened at `mount` whether
  // it has a decoy password, first recording there the answer an older
  // settings flag gave; then `done`.
  void recallDecoyPassword(VaultItemPtr item, MountPoint mount, std::function<void()> done);
  // Main executor. Records in the real drive mounted at `mount` (when it is
  // open) whether it has a decoy password, and keeps the answer; then
  // `done`.
  void recordDecoyPassword(const std::string& vaultID, std::optional<MountPoint> mount, bool set,
                           std::function<void()> done);
  // The end the decoy image's own container must keep: before the decoy
  // region, and small enough that every band the image can write (its
  // partition tables included) fits in the reserved slots.
  static std::optional<std::int64_t> decoyContainerEnd(const SparsebundleLayout& layout, std::int64_t start);

  // --- Placeholder volume (PlaceholderFlow) --------------------------------
  void ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done);
  void detachPlaceholder(std::function<void()> done);
  // Clears the mount point for another attach: the placeholder leaves, and
  // so does one whose attach is still under way.
  void makeWayForAttach(std::function<void()> done);
  std::optional<MountPoint> placeholderMount() const;
  // Detaches the placeholder and drops its image, so the next one is new.
  void forgetPlaceholder(std::function<void()> done);
  std::optional<std::filesystem::path> placeholderBundle() const;

  // --- Real-container limit -----------------------------------------------
  std::set<std::string>& partitionResizeInProgress() noexcept;
  // (VaultRegistryPartitionLimit.cpp)
  static constexpr const char* realPartitionLimitedKey = "realPartitionLimited.";
  static constexpr const char* realPartitionLimitFailedKey = "realPartitionLimitFailed.";
  // The byte offset of the decoy region of the image; none when it has none.
  static std::optional<std::int64_t> partitionLimitEnd(const std::string& vaultID, const std::filesystem::path& bundle);
  // Limits an image that is not attached; `done` runs on replyOn with the
  // limit's failure, if any. The caller's passphrase is left untouched.
  static void limitNewImage(WeakExecutor replyOn, std::filesystem::path bundle, const SecureBytes& passphrase,
                            std::int64_t limitEnd, std::function<void(Outcome<void>)> done);
  // The same, blocking the calling thread (never the main executor).
  static void limitNewImageNow(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                               std::int64_t limitEnd);
  // Never fails; `done` runs on the main executor. One run per drive at a
  // time: a second waits for the first and then looks again.
  void enforceRealPartitionLimit(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                 std::function<void()> done = {});
  void markRealPartitionLimited(const std::string& vaultID);
  void clearPartitionLimitFlags(const std::string& vaultID);

  // --- The drive list --------------------------------------------------------
  // Registers the item unless its id is registered already; writes the list.
  void addItem(VaultItemPtr item);
  VaultItemPtr makeItem(VaultLayout layout, Header header);

  // === Creating drives, adding keys, revoking keys, adding, forgetting and
  // deleting drives (CreateFlow, KeysFlow, VaultRegistryDrives.cpp). The
  // wizards' operations answer their caller with an Outcome on the main
  // executor and show nothing themselves; the status menu's set lastError.

  // What a finished creation hands to the create wizard: the recovery words
  // to show, and the token with which only this wizard commits or discards
  // the drive.
  struct CreatedVault {
    std::vector<std::string> words;
    CreateToken token;
  };

  // The product folder, made when missing (a failure is left to the
  // creation that uses it).
  static std::filesystem::path defaultVaultDirectory();
  // The size in MiB of the file system that holds `url`; 256000 when it
  // cannot be read or is under one MiB.
  static std::int64_t defaultCapacityMB(const std::filesystem::path& url);

  // Makes a complete drive (folder, first key, recovery phrase, image,
  // header) and keeps it as the pending drive; registers nothing. onTouch
  // runs on the main executor with 1, then 2, before each touch.
  void createVault(bool requirePIN, std::filesystem::path directory, std::function<void(int)> onTouch,
                   std::function<void(Outcome<CreatedVault>)> done);
  // Registers and mounts the pending drive when `token` owns it.
  void commitPendingCreate(CreateToken token);
  // Deletes the pending drive when `token` owns it.
  void discardPendingCreate(CreateToken token);
  // Deletes whatever drive is pending (the create window closed).
  void discardPendingCreate();
  // The quit: deletes the pending drive and every drive still being made,
  // also when its blocking step ends only while the application exits.
  void discardCreations();
  bool hasPendingCreate() const;
  // Whether the pending drive is the one `token` made.
  bool holdsPendingCreate(CreateToken token) const;

  // Proves the user holds one of the drive's keys and keeps its master key
  // for addKeyEnroll.
  void addKeyUnlock(VaultItemPtr item, std::function<void(Outcome<void>)> done);
  // Enrols the inserted key as a further unlocker of the drive that
  // addKeyUnlock opened, and mounts the drive when it is locked.
  void addKeyEnroll(std::function<void(int)> onTouch, std::function<void(Outcome<void>)> done);
  // Forgets (and wipes) what the add-key flow kept.
  void addKeyCancel();
  bool addKeyRequirePIN() const noexcept;
  bool addKeyInProgress() const noexcept;

  // Removes one unlocker from the drive's header on disk.
  void revokeKey(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done);
  // Registers the drive folder the user picked.
  void addExisting(std::filesystem::path url, std::function<void()> done = {});
  // Forgets the drive, leaving its files; a mounted drive is locked first.
  void remove(VaultItemPtr item, std::function<void()> done = {});
  // Ejects the drive's image and deletes its folder and keychain copy.
  void deleteVault(VaultItemPtr item, std::function<void()> done = {});

 private:
  // The drive hooks with the registry's own decoy, limit and placeholder
  // steps standing in for any left empty.
  DriveHooks driveHooks();

  explicit VaultRegistry(Parts parts);
  // VaultRegistryFlows.cpp: makes the flow objects and ties their lives to
  // the registry's; called once by create.
  void makeFlows();
  std::unique_ptr<PlaceholderFlow> placeholder_;
  std::unique_ptr<QuitFlow> quit_;
  std::unique_ptr<KeysFlow> keys_;
  std::unique_ptr<CreateFlow> create_;
  std::unique_ptr<DecoyFlow> decoy_;
  std::unique_ptr<PartitionLimitFlow> limit_;

  // VaultRegistry.cpp
  // Reads every stored drive's header off the executor, then registers them
  // in stored order and writes the list once; `done` runs after.
  void loadPersisted(std::function<void()> done);
  // Writes the list: registered, then unavailable, then entries not understood.
  void persist(bool usersChange = true);
  void dropUnavailable(const std::string& path);

  // VaultRegistryStart.cpp
  void reconcileAll(std::function<void()> done);
  void startWatching();
  void scheduleIdleTest();

  // VaultRegistryAutoLock.cpp
  struct SleepWait;
  void startAutoUnlock(const VaultItemPtr& item);
  void lockMountedWith(const VaultEvent& event);
  void resumeFirstWaitingDrive();
  void checkSleepSettled(const std::shared_ptr<SleepWait>& wait);

  Parts parts_;

  // Fields in the order the registry's model lists them; the published
  // three are above.
  std::shared_ptr<DeviceWatcher> watcher_;
  // The watch task is a detached thread that holds the registry only weakly;
  // stopping the watcher ends it.
  std::shared_ptr<SleepMonitor> sleepMonitor_;
  std::shared_ptr<VolumeWatcher> volumeWatcher_;
  TimerHandle idleTimer_;
  std::shared_ptr<ScreenLockWatcher> screenLockObserver_;
  std::vector<UnavailableDrive> unavailable_;
  // Entries of the stored list that are not paths: written back as found.
  std::vector<JSONValue> unreadableEntries_;

  // VaultRegistryDrives.cpp
  void deleteUnmounted(VaultItemPtr item, std::function<void()> done);
  void forget(const VaultItemPtr& item);
  // Drives that wait to be locked before they are forgotten.
  std::map<std::string, Subscription> forgetting_;

  bool started_ = false;
  std::shared_ptr<SleepWait> sleepWait_;

  // --- Decoy drive, placeholder and container limit: private -------------
  // Moves the older settings flags into memory and removes them.
  void migrateDecoyFlags();
  std::set<std::string> decoyPasswords_;
  // Drives the older flag named whose real drive has not carried the
  // answer yet: it is written there when they are next opened.
  std::set<std::string> unrecordedDecoyPasswords_;
  ContainerTools tools() const;
  bool flag(const char* prefix, const std::string& vaultID) const;
};

}  // namespace kavri
