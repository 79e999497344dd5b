// Shared helpers of the registry's tests: user-interface ports that record
// what they were asked and answer from a script, a volume manager that keeps
// one image per drive, drives bound to the software security key, and a
// registry wired to all of them on a ManualExecutor and a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/SoftKey/SoftKey.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "VaultKit/TestSupport.hpp"

namespace kavri::test {

// Every port at once. Each call is recorded as one line ("waitTouch Work",
// "notify Work: unlocked", ...); answers come from the scripts, first in
// first out, and default to Cancel.
class FakeUserInterface final : public PINPromptPort,
                                public RecoveryPromptPort,
                                public NotifierPort,
                                public AlertPort,
                                public LockStuckAlertPort,
                                public DesktopPort,
                                public std::enable_shared_from_this<FakeUserInterface> {
 public:
  UserInterface ports();

  // --- Scripts (any thread) ----------------------------------------------
  void answerPIN(std::optional<std::string> pin);  // for request() and promptOnMain()
  void answerRecovery(std::optional<std::vector<std::string>> words);
  void answerAlert(std::size_t button);
  void setPresenting(bool presenting);
  // Answers the lock question that is up (true: close them and lock); false
  // when none is.
  bool answerQuestion(bool closeAndLock);

  // --- What happened -----------------------------------------------------
  std::vector<std::string> lines() const;
  std::vector<std::string> take();
  bool saw(const std::string& line) const;
  std::vector<AlertRequest> alerts() const;
  std::vector<std::string> notices() const;  // "label: notice"
  std::vector<VaultNotice> posted() const;   // the same notices as they came
  // The recovery dialog's verdict on the words it was given.
  std::optional<bool> recoveryVerdict() const;
  // The last insert-key window's cancel hook, and its way to the recovery
  // phrase.
  std::function<void()> insertCancel() const;
  std::function<void()> insertUseRecovery() const;

  // PINPromptPort
  std::optional<SecureBytes> request(const std::string& vaultLabel, PINPurpose purpose) override;
  void promptOnMain(const std::string& vaultLabel, PINPurpose purpose,
                    std::function<void(std::optional<SecureBytes>)> answer) override;
  void showWaitingForInsert(const std::string& vaultLabel, PINPurpose purpose, std::function<void()> onCancel,
                            std::function<void()> onUseRecovery) override;
  void showWaitingForTouch(const std::string& vaultLabel, PINPurpose purpose) override;
  void dismiss() override;
  bool isPresenting() const override;
  // RecoveryPromptPort
  void request(const std::string& vaultLabel, PINPurpose purpose, Verify verify,
               std::function<void(std::optional<SecureBytes>)> answer) override;
  // NotifierPort
  void post(const VaultNotice& notice, const std::string& vaultLabel) override;
  // AlertPort
  void present(AlertRequest request, std::function<void(std::size_t)> answered) override;
  // LockStuckAlertPort
  void present(const std::string& vaultID, const std::string& label, const std::string& mountPath,
               const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry) override;
  void dismiss(const std::string& vaultID) override;
  void ask(const std::string& vaultID, const std::string& label, const std::vector<VolumeHolder>& holders,
           std::function<void(bool)> answer) override;
  void dismissQuestion(const std::string& vaultID) override;
  // DesktopPort
  void openVolume(const std::string& path) override;
  void openKeySupportPage() override;
  void activate() override;

 private:
  void record(std::string line);
  std::optional<SecureBytes> nextPIN();

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> notices_;
  std::vector<VaultNotice> posted_;
  std::vector<AlertRequest> alerts_;
  std::deque<std::optional<std::string>> pins_;
  std::deque<std::optional<std::vector<std::string>>> recoveries_;
  std::deque<std::size_t> alertAnswers_;
  std::optional<bool> recoveryVerdict_;
  std::function<void()> insertCancel_;
  std::function<void()> insertUseRecovery_;
  std::map<std::string, std::function<void(bool)>> questions_;  // by drive id
  bool presenting_ = false;
};

// Drive images by bundle path. An attach mounts at /media/test/<label>; the
// test may make a drive's status query fail, or its detaches fail.
class FakeVolumes final : public VolumeManager {
 public:
  struct Call {
    std::string what;  // "attach", "detach", "forceDetach", "isAttached"
    std::filesystem::path bundle;
    bool operator==(const Call&) const = default;
  };

  void create(const std::filesystem::path&, std::int64_t, const std::string&, const SecureBytes&) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  // Recorded as "repair"; clears the damage, then attaches.
  MountPoint repairAndAttach(const std::filesystem::path& bundle, const SecureBytes& passphrase) override;
  void detach(const MountPoint& mount, bool force) override;
  // A forced detach that reports the bundle's holders as ended (and
  // forgets them), and the changes lost on a full disk.
  DetachReport forceDetach(const MountPoint& mount) override;
  std::vector<VolumeHolder> holders(const MountPoint& mount) override;
  // Recorded apart (scratchDetaches), then a detach like any other.
  void detachScratch(const MountPoint& mount, bool force) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;
  // What setWriteTroubles gave last.
  std::vector<DriveWriteTrouble> writeTroubles() override;

  void setAttached(const std::filesystem::path& bundle, std::optional<MountPoint> mount);
  void failStatus(const std::filesystem::path& bundle, bool fails);
  // The disk tool answers an attach of `bundle` with an error, as it does
  // for a bundle that is not there.
  void failAttach(const std::filesystem::path& bundle);
  // Attaches of `bundle` fail as the disk tool's do for a damaged file
  // system, until a repair.
  void damageFileSystem(const std::filesystem::path& bundle);
  // Attaches wait (on their own threads) until released; answers once one
  // waits.
  void holdAttaches();
  bool waitUntilAttachHeld(std::chrono::seconds patience = std::chrono::seconds(300));
  void releaseAttaches();
  // A busy volume: normal detaches fail, and forced ones too when told.
  void setBusy(const std::filesystem::path& bundle, bool busy, bool evenForced = false);
  // The processes holding the bundle's volume, as holders() lists them.
  void setHolders(const std::filesystem::path& bundle, std::vector<VolumeHolder> holders);
  // The disk under the bundle is full: a normal detach fails with
  // syncFailed and leaves it attached; a forced one detaches, its last
  // changes lost.
  void setDiskFull(const std::filesystem::path& bundle, bool full);
  // Normal detaches of the bundle fail with this error (none: as before),
  // leaving it attached; forced ones are not touched.
  void failNormalDetach(const std::filesystem::path& bundle, std::optional<FenwardenError> error);
  // Each attach and detach from now on says, as the disk tool does, that
  // the disk service keeps it waiting, with this many seconds left (none:
  // they say nothing). tellServiceWait says it for the run in hand.
  void sayServiceWaits(std::optional<int> secondsLeft);
  void tellServiceWait() const;
  // The drives whose writes their folders refuse, as the tools' listing
  // shows them.
  void setWriteTroubles(std::vector<DriveWriteTrouble> troubles);
  std::optional<MountPoint> attached(const std::filesystem::path& bundle) const;
  std::vector<Call> calls() const;
  std::vector<Call> takeCalls();
  std::vector<std::filesystem::path> scratchDetaches() const;

 private:
  std::optional<std::filesystem::path> bundleAt(const MountPoint& mount) const;

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, MountPoint> attached_;
  std::set<std::filesystem::path> failing_;
  std::set<std::filesystem::path> failingAttach_;
  std::set<std::filesystem::path> damaged_;
  std::condition_variable attachGate_;
  bool holdingAttaches_ = false;
  int attachesHeld_ = 0;
  std::map<std::filesystem::path, bool> busy_;  // value: forced detaches fail too
  std::map<std::filesystem::path, std::vector<VolumeHolder>> holders_;
  std::set<std::filesystem::path> diskFull_;
  std::map<std::filesystem::path, FenwardenError> normalDetachFailure_;
  std::vector<Call> calls_;
  std::vector<std::filesystem::path> scratch_;
  std::vector<DriveWriteTrouble> troubles_;
  std::optional<int> serviceWait_;
};

// A drive folder with a header whose one key unlocker is a credential bound
// on `key` (with its PIN when the policy requires one) and a recovery phrase;
// with `imageMaker`, also its encrypted image (sizeMB MiB).
struct TestDrive {
  VaultLayout layout;
  Header header;
  std::vector<std::string> words;  // the recovery phrase
};
// With limitedAsNew, an image made by imageMaker ends before its decoy region
// from the start, as drive creation limits a new one; else, as a drive made
// before the limit existed, it is limited at its first unlock.
TestDrive makeDrive(const std::filesystem::path& folder, const std::string& vaultID, const std::string& label,
                    Policy policy, const std::shared_ptr<softkey::SoftKey>& key,
                    std::optional<std::string> pin = std::nullopt, VolumeManager* imageMaker = nullptr,
                    std::int64_t sizeMB = 128, bool limitedAsNew = false);

// A registry on a ManualExecutor and a ManualClock, with the software key's
// provider, FakeVolumes, scripted ports, its own settings file and no
// watchers (tests call the handlers, or wire a watcher themselves).
struct RegistryRig {
  explicit RegistryRig(const std::filesystem::path& folder);
  ~RegistryRig();

  // Runs the executor until it is idle and no blocking work is in flight.
  void settle();
  // Settles until `done` answers true (work from watcher threads arrives on
  // its own time); false when it did not within the patience.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(300));
  std::shared_ptr<VaultRegistry> make();
  VaultItemPtr item(std::size_t index) const;
  VaultState state(std::size_t index) const;

  std::filesystem::path folder;
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<FakeUserInterface> ui = std::make_shared<FakeUserInterface>();
  std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
  std::shared_ptr<std::atomic<double>> idle = std::make_shared<std::atomic<double>>(0.0);
  std::vector<std::string> placeholderAsks;  // ids the placeholder was attached for
  std::vector<std::string> decoyOpens;       // ids whose decoy was opened
  std::optional<std::string> decoyPassword;  // what the decoy check accepts
  VaultRegistry::Parts parts;
  std::shared_ptr<VaultRegistry> registry;
};

// The usual setting of a registry test: a software key plugged in, drives
// made on it and stored in the list, and the registry started on them.
class RegistryTest : public ::testing::Test {
 protected:
  // A drive bound to the key, stored in the list (not yet registered).
  TestDrive& addDrive(const std::string& label, Policy policy = defaultPolicy());
  // Starts the registry and lets start-up finish.
  void startRegistry();
  // Unlocks drive i with the key, as an insertion does for a single drive.
  void unlockDrive(std::size_t i);
  static Policy defaultPolicy();

  std::vector<std::string> volumeCalls(const std::string& what);

  TempDir dir;
  RegistryRig rig{dir.path()};
  std::optional<std::string> keyPIN;
  std::shared_ptr<softkey::SoftKey> key;
  std::vector<TestDrive> drives;
};

}  // namespace kavri::test
