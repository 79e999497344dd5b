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
// tied to the registry in VaultRegistryFlows.cpp. The flows and the drive
// items never include this header: what they share with the registry is in
// RegistryTypes.hpp (a base of this class), and an item knows its registry
// only as the VaultItemOwner it asks for its few services.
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
#include "RegistryKit/RegistryTypes.hpp"
#include "RegistryKit/UnavailableDrive.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "RegistryKit/VaultItemOwner.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class CreateFlow;
class DecoyFlow;
class KeysFlow;
class PartitionLimitFlow;
class PlaceholderFlow;
class QuitFlow;

class VaultRegistry : public RegistryTypes,
                      public VaultItemOwner,
                      public std::enable_shared_from_this<VaultRegistry> {
 public:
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
  const Parts& parts() const noexcept override { return parts_; }

  // --- Settings (read on every call) ------------------------------------
  std::int64_t idleLockMinutes() const;
  bool unlockOnInsert() const;

  // --- Keys -------------------------------------------------------------
  // Whether a key is plugged in, by a listing off the main executor.
  void anyKeyPresent(std::function<void(bool)> answer) override;
  // The watcher's own knowledge; false before the watchers started.
  bool keyAttachedNow() const override;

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
  // A drive's helper recorded, changed or cleared its record of refused
  // writes: each open drive whose record is new is told to the user.
  void handleWriteTroubleChange();
  void lockAllMounted();
  void panicLock();
  void runIdleTest();

  // --- Quitting (QuitFlow) -------------------------------------------------
  // Detaches the decoy drive, the placeholder and every attached drive image
  // directly; `done` runs on the main executor when all is done, and not
  // before every unlock under way has ended or been locked (at most
  // quitAttachBound). From the first call on, no unlock starts.
  void lockAllForQuit(std::function<void()> done);
  bool quitting() const noexcept override;

  // --- Decoy drive (DecoyFlow, VaultRegistryDecoy.cpp) ---------------------
  // Offers a typed PIN to the decoy drive first; answers true when it was
  // the decoy password (the decoy is then opened and the PIN is not kept).
  // While a decoy drive is open every PIN goes to the real unlock.
  void tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) override;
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
  // Whether the user set a decoy password for the drive, as far as this run
  // knows: learnt from the real drive each time it is opened (DecoyMarker),
  // from the older settings flag, and from setting or removing one.
  bool isDecoyPasswordConfigured(const std::string& vaultID) const;
  // Main executor. Learns from the real drive just opened at `mount` whether
  // it has a decoy password, first recording there the answer an older
  // settings flag gave; then `done`.
  void recallDecoyPassword(VaultItemPtr item, MountPoint mount, std::function<void()> done) override;
  // Main executor. Records in the real drive mounted at `mount` (when it is
  // open) whether it has a decoy password, and keeps the answer; then
  // `done`.
  void recordDecoyPassword(const std::string& vaultID, std::optional<MountPoint> mount, bool set,
                           std::function<void()> done);

  // --- Placeholder volume (PlaceholderFlow) --------------------------------
  void ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) override;
  void detachPlaceholder(std::function<void()> done);
  // Clears the mount point for another attach: the placeholder leaves, and
  // so does one whose attach is still under way.
  void makeWayForAttach(std::function<void()> done) override;
  std::optional<MountPoint> placeholderMount() const override;
  // Detaches the placeholder and drops its image, so the next one is new.
  void forgetPlaceholder(std::function<void()> done);
  std::optional<std::filesystem::path> placeholderBundle() const;

  // --- Real-container limit -----------------------------------------------
  // The limit's own flow: which drives it is resizing (an unmount of one is
  // no eject). The registry's steps: VaultRegistryPartitionLimit.cpp.
  PartitionLimitFlow& partitionLimit() noexcept { return *limit_; }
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
                                 std::function<void()> done = {}) override;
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

  // The product folder, made when missing (a failure is left to the
  // creation that uses it).
  static std::filesystem::path defaultVaultDirectory();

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
  void addKeyCancel() override;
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
  std::shared_ptr<WriteTroubleWatcher> writeTroubleWatcher_;
  // VaultRegistryWriteTrouble.cpp: what each drive was last told of its
  // refused writes (by drive id), and whether a look at the tools' listing
  // runs, or must run again once it ends.
  struct ToldTrouble {
    bool failed = false;
    std::int64_t since = 0;
    bool operator==(const ToldTrouble&) const = default;
  };
  std::map<std::string, ToldTrouble> toldTrouble_;
  bool troubleLookRunning_ = false;
  bool troubleLookAgain_ = false;
  void tellWriteTroubles(const std::vector<DriveWriteTrouble>& troubles);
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
