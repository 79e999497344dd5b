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
// ...AutoLock.cpp: the automatic locking and unlocking; ...Quit.cpp: locking
// for quitting; ...Decoy.cpp and ...Placeholder.cpp: the decoy drive and the
// placeholder volume). Drive creation, keys and the wizards' operations join
// as further files of the same class; the fields they use are declared here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class DeviceWatcher;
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
    // kept in the drive folder `root`. Default: matchesDecoyPassword.
    std::function<bool(const SecureBytes& pin, const std::filesystem::path& root)> matches;
    // Main executor: opens the decoy drive of `item` with `pin`; `done` runs
    // on the main executor once it is open or its failure was shown.
    std::function<void(SecureBytes pin, VaultItemPtr item, std::function<void()> done)> open;
  };

  // The placeholder volume's attach (a stand-in image at a locked drive's
  // mount point). Main executor; `done` gets the mount point, none when
  // nothing was attached.
  using AttachPlaceholder =
      std::function<void(VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done)>;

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

  const std::vector<std::string>& unresolvedPaths() const noexcept { return unresolvedPaths_; }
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
  // The watch thread's step for one key event: a removal dismisses the
  // prompt and cancels key operations right there, then the handler runs
  // on the main executor. Blocks until it has run.
  void deliverKeyEvent(bool inserted);

  // --- Quitting (VaultRegistryQuit.cpp) ------------------------------------
  // Detaches the decoy drive, the placeholder and every attached drive image
  // directly; `done` runs on the main executor when all is done.
  void lockAllForQuit(std::function<void()> done);

  // --- Decoy drive (VaultRegistryDecoy.cpp) --------------------------------
  // Offers a typed PIN to the decoy drive first; answers true when it was
  // the decoy password (the decoy is then opened and the PIN is not kept).
  // While a decoy drive is open every PIN goes to the real unlock.
  void tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer);
  void lockDecoy(std::function<void()> done);
  static bool matchesDecoyPassword(const SecureBytes& pin, const std::filesystem::path& vaultRoot);

  // --- Placeholder volume (VaultRegistryPlaceholder.cpp) -------------------
  void ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done);
  void detachPlaceholder(std::function<void()> done);
  std::optional<MountPoint> placeholderMount() const { return placeholderMount_; }

  // --- Real-container limit -----------------------------------------------
  std::set<std::string>& partitionResizeInProgress() noexcept { return partitionResizeInProgress_; }

  // --- The drive list --------------------------------------------------------
  // Registers the item unless its id is registered already; writes the list.
  void addItem(VaultItemPtr item);
  VaultItemPtr makeItem(VaultLayout layout, Header header);

 private:
  struct PendingCreate {
    VaultLayout layout;
    Header header;
    SecureBytes vmk;
    bool requirePIN = false;
  };

  explicit VaultRegistry(Parts parts);

  // VaultRegistry.cpp
  // Reads every stored drive's header off the executor, then registers them
  // in stored order and writes the list once; `done` runs after.
  void loadPersisted(std::function<void()> done);
  void persist();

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
  std::vector<std::string> unresolvedPaths_;
  std::optional<SecureBytes> addKeyVMK_;
  std::optional<Header> addKeyHeader_;
  std::optional<VaultLayout> addKeyLayout_;
  VaultItemPtr addKeyItem_;
  bool addKeyRequirePIN_ = false;
  bool addKeyInProgress_ = false;
  std::optional<PendingCreate> pendingCreate_;
  std::set<std::string> partitionResizeInProgress_;
  std::optional<DecoySession> decoySession_;
  std::optional<std::filesystem::path> placeholderBundle_;
  std::optional<SecureBytes> placeholderPassphrase_;
  std::optional<MountPoint> placeholderMount_;

  bool started_ = false;
  std::shared_ptr<SleepWait> sleepWait_;
};

}  // namespace kavri
