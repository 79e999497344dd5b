/*
 * Stands in for the user, the disk images and the surroundings of a vault registry, so that tests
 * can script answers and failures and then read back what the registry did. A test queues answers
 * or sets faults first, then runs the registry's work on the rig's executor, and last compares the
 * recorded lines and calls. Both fakes guard their state with a mutex and release it before
 * calling out, because a callback may come straight back into them. Drives are made with real
 * headers and a software security key, while their images are usually just entries in a map. The
 * rig joins these parts, and its parts can be replaced until make() builds the registry from them.
 */
#include "RegistryKit/RegistryTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/SerialExecutor.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "SystemKit/ProcessRunner.hpp"

namespace kavri::test {

namespace {

std::string text(const SecureBytes& bytes) { return std::string(bytes.bytes().begin(), bytes.bytes().end()); }

}  // namespace

// --- FakeUserInterface -----------------------------------------------------

UserInterface FakeUserInterface::ports() {
  // One object serves all six ports, so what they record lands in one list in the order it
  // happened. It must already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  return {self, self, self, self, self, self};
}

// Answers are used up in the order they were queued, one for each PIN request. A queued nullopt
// plays a user who cancels.
void FakeUserInterface::answerPIN(std::optional<std::string> pin) {
  std::lock_guard lock(mutex_);
  pins_.push_back(std::move(pin));
}

void FakeUserInterface::answerRecovery(std::optional<std::vector<std::string>> words) {
  std::lock_guard lock(mutex_);
  recoveries_.push_back(std::move(words));
}

void FakeUserInterface::answerAlert(std::size_t button) {
  std::lock_guard lock(mutex_);
  alertAnswers_.push_back(button);
}

void FakeUserInterface::setPresenting(bool presenting) {
  std::lock_guard lock(mutex_);
  presenting_ = presenting;
}

std::vector<std::string> FakeUserInterface::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Empties the list as it returns it, so the next call shows just what came after. Alerts and
// notices are kept apart and stay.
std::vector<std::string> FakeUserInterface::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

// Compares whole lines, prefix included: a notice is found as "notify Work: ..." and not by a part
// of it.
bool FakeUserInterface::saw(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::vector<AlertRequest> FakeUserInterface::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<std::string> FakeUserInterface::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<VaultNotice> FakeUserInterface::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::optional<bool> FakeUserInterface::recoveryVerdict() const {
  std::lock_guard lock(mutex_);
  return recoveryVerdict_;
}

// Returns a copy of the callback, so the test runs it without holding the lock.
std::function<void()> FakeUserInterface::insertCancel() const {
  std::lock_guard lock(mutex_);
  return insertCancel_;
}

std::function<void()> FakeUserInterface::insertUseRecovery() const {
  std::lock_guard lock(mutex_);
  return insertUseRecovery_;
}

// Takes the lock itself, so the other methods call it before they lock or after they unlock.
void FakeUserInterface::record(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

// An empty queue, a queued nullopt and an empty text all count as a cancelled prompt. With "1234"
// and then nullopt queued, the first request gets 1234, the second is refused, and so is a third,
// for which nothing is left.
std::optional<SecureBytes> FakeUserInterface::nextPIN() {
  std::lock_guard lock(mutex_);
  if (pins_.empty()) return std::nullopt;
  auto pin = std::move(pins_.front());
  pins_.pop_front();
  if (!pin || pin->empty()) return std::nullopt;
  return SecureBytes::fromText(*pin);
}

std::optional<SecureBytes> FakeUserInterface::request(const std::string& vaultLabel, PINPurpose) {
  record("requestPIN " + vaultLabel);
  return nextPIN();
}

// Answers before it returns, so the caller's continuation runs inside this call.
void FakeUserInterface::promptOnMain(const std::string& vaultLabel, PINPurpose purpose,
                                     std::function<void(std::optional<SecureBytes>)> answer) {
  record((purpose == PINPurpose::repair ? "promptPINToRepair " : "promptPIN ") + vaultLabel);
  answer(nextPIN());
}

// Keeps the two callbacks without running them; a test fetches them to press Cancel or choose
// recovery. A later prompt replaces them, but dismiss() does not clear them.
void FakeUserInterface::showWaitingForInsert(const std::string& vaultLabel, PINPurpose purpose,
                                             std::function<void()> onCancel, std::function<void()> onUseRecovery) {
  record((purpose == PINPurpose::repair ? "waitInsertToRepair " : "waitInsert ") + vaultLabel);
  std::lock_guard lock(mutex_);
  insertCancel_ = std::move(onCancel);
  insertUseRecovery_ = std::move(onUseRecovery);
}

void FakeUserInterface::showWaitingForTouch(const std::string& vaultLabel, PINPurpose) {
  record("waitTouch " + vaultLabel);
}

void FakeUserInterface::dismiss() { record("dismiss"); }

bool FakeUserInterface::isPresenting() const {
  std::lock_guard lock(mutex_);
  return presenting_;
}

// Plays the recovery dialog with a single queued phrase. A rejected phrase ends the request with
// nullopt, and no second one is tried.
void FakeUserInterface::request(const std::string& vaultLabel, PINPurpose purpose, Verify verify,
                                std::function<void(std::optional<SecureBytes>)> answer) {
  record((purpose == PINPurpose::repair ? "recoveryToRepair " : "recovery ") + vaultLabel);
  std::optional<std::vector<std::string>> words;
  {
    std::lock_guard lock(mutex_);
    if (!recoveries_.empty()) {
      words = std::move(recoveries_.front());
      recoveries_.pop_front();
    }
  }
  // Nothing queued, or a queued nullopt, is a cancel: verify is not called and the last verdict
  // stays as it was.
  if (!words) return answer(std::nullopt);
  // As the dialog does: one phrase of single-spaced words, checked first;
  // only an accepted one ends it.
  std::string joined;
  for (const auto& word : *words) joined += (joined.empty() ? "" : " ") + word;
  // An empty word list is still an attempt and not a cancel, so it goes to verify as a single
  // space.
  if (joined.empty()) joined = " ";
  const SecureBytes phrase = SecureBytes::fromText(joined);
  // Verify may answer later, so the callback holds a shared pointer to the fake and its own copies
  // of the phrase and the answer. The verdict is stored before the answer goes out, so code run by
  // the answer can already read it.
  verify(phrase, [self = shared_from_this(), phrase, answer](bool ok) {
    {
      std::lock_guard lock(self->mutex_);
      self->recoveryVerdict_ = ok;
    }
    answer(ok ? std::optional<SecureBytes>(phrase) : std::nullopt);
  });
}

void FakeUserInterface::post(const VaultNotice& notice, const std::string& vaultLabel) {
  record("notify " + vaultLabel + ": " + notice.description());
  std::lock_guard lock(mutex_);
  notices_.push_back(vaultLabel + ": " + notice.description());
  posted_.push_back(notice);
}

void FakeUserInterface::present(AlertRequest alert, std::function<void(std::size_t)> answered) {
  record("alert " + alert.title + (alert.message.empty() ? "" : ": " + alert.message));
  // Without a queued answer the alert's escape button is pressed, or button 0 if it has none. A
  // queued 1 wins over an escape button of 0.
  std::size_t button = alert.escapeButton.value_or(0);
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(alert);
    if (!alertAnswers_.empty()) {
      button = alertAnswers_.front();
      alertAnswers_.pop_front();
    }
  }
  answered(button);
}

// Records just the number of holders and drops the callback, so a test cannot press anything in
// this panel.
void FakeUserInterface::present(const std::string& vaultID, const std::string&, const std::string& mountPath,
                                const std::vector<VolumeHolder>& holders, std::function<void()>) {
  record("lockStuck " + vaultID + " " + mountPath + " " + std::to_string(holders.size()));
}

void FakeUserInterface::dismiss(const std::string& vaultID) { record("dismissLockStuck " + vaultID); }

// The question stays open under its vault until it is answered or dismissed. Asking again for the
// same vault replaces the stored answer without calling the old one.
void FakeUserInterface::ask(const std::string& vaultID, const std::string& label,
                            const std::vector<VolumeHolder>& holders, std::function<void(bool)> answer) {
  std::string names;
  for (const auto& h : holders) names += (names.empty() ? "" : ", ") + h.command;
  record("ask " + label + ": " + names);
  std::lock_guard lock(mutex_);
  questions_[vaultID] = std::move(answer);
}

// Records a line only when a question was open, so a needless dismissal leaves no trace. The lock
// is released first because record() takes it again.
void FakeUserInterface::dismissQuestion(const std::string& vaultID) {
  std::unique_lock lock(mutex_);
  if (questions_.erase(vaultID) == 0) return;
  lock.unlock();
  record("dismissQuestion " + vaultID);
}

// Answers the first open question in the container and returns false if there is none. The
// question is removed before its answer runs, so the answer may ask a new one for the same vault.
bool FakeUserInterface::answerQuestion(bool closeAndLock) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    if (questions_.empty()) return false;
    answer = std::move(questions_.begin()->second);
    questions_.erase(questions_.begin());
  }
  answer(closeAndLock);
  return true;
}

void FakeUserInterface::openVolume(const std::string& path) { record("open " + path); }

void FakeUserInterface::openKeySupportPage() { record("keySupport"); }

void FakeUserInterface::activate() { record("activate"); }

// --- FakeVolumes -------------------------------------------------------------

void FakeVolumes::create(const std::filesystem::path&, std::int64_t, const std::string&, const SecureBytes&) {
  throw std::logic_error("the registry's tests create no images");
}

// A successful attach passes the service wait, the gate and the two fault checks in that order,
// and only then enters the map that isAttached reads.
MountPoint FakeVolumes::attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>&,
                               const SecureBytes&, bool) {
  tellServiceWait();
  std::unique_lock lock(mutex_);
  if (holdingAttaches_) {
    // The count goes up before the notification, so waitUntilAttachHeld wakes to find it. Waiting
    // on the gate gives up the mutex, which lets other threads use the fake while this attach is
    // held.
    ++attachesHeld_;
    attachGate_.notify_all();
    attachGate_.wait(lock, [this] { return !holdingAttaches_; });
    --attachesHeld_;
  }
  // Recorded after the gate but before the faults: a held attach is not yet in calls(), while a
  // failed one is.
  calls_.push_back({"attach", bundle});
  if (failingAttach_.count(bundle)) throw FenwardenError::hdiutilFailure(1, "hdiutil: attach failed - No such file or directory");
  if (damaged_.count(bundle)) throw FenwardenError::fileSystemDamaged();
  // The mount point is named after the folder that holds the bundle, without its extension: a
  // bundle inside ab.kavri mounts at /media/test/ab. Two bundles in one folder would share a path,
  // and bundleAt could not tell them apart.
  MountPoint mp{"/media/test/" + bundle.parent_path().stem().string(), std::nullopt};
  attached_[bundle] = mp;
  return mp;
}

std::vector<DriveWriteTrouble> FakeVolumes::writeTroubles() {
  std::lock_guard lock(mutex_);
  return troubles_;
}

void FakeVolumes::sayServiceWaits(std::optional<int> secondsLeft) {
  std::lock_guard lock(mutex_);
  serviceWait_ = secondsLeft;
}

// Speaks only when seconds are set and a listener is in scope. The value is copied under the lock
// and the listener called after it, so the listener may use the fake.
void FakeVolumes::tellServiceWait() const {
  std::optional<int> seconds;
  {
    std::lock_guard lock(mutex_);
    seconds = serviceWait_;
  }
  if (const auto listen = ProcessRunner::ServiceWaitScope::current(); listen && seconds) listen(*seconds);
}

void FakeVolumes::setWriteTroubles(std::vector<DriveWriteTrouble> troubles) {
  std::lock_guard lock(mutex_);
  troubles_ = std::move(troubles);
}

// The checks run from busy to full disk to the set failure, and the first that applies throws and
// leaves the volume attached. Force passes the last two, and passes busy unless that was set to
// hold even when forced. A mount that is not in the map is recorded by its path and otherwise
// ignored.
void FakeVolumes::detach(const MountPoint& mount, bool force) {
  tellServiceWait();
  std::lock_guard lock(mutex_);
  const auto bundle = bundleAt(mount);
  calls_.push_back({force ? "forceDetach" : "detach", bundle.value_or(mount.path)});
  if (bundle) {
    auto busy = busy_.find(*bundle);
    if (busy != busy_.end() && (!force || busy->second)) throw FenwardenError::volumeBusy();
    if (!force && diskFull_.count(*bundle)) throw FenwardenError::syncFailed(false, "No space left on device");
    if (const auto failure = normalDetachFailure_.find(*bundle); !force && failure != normalDetachFailure_.end())
      throw failure->second;
    attached_.erase(*bundle);
  }
}

// The bundle is looked up first because detach removes the entry that links the mount to it. If
// detach throws, no report is made and the holders stay listed.
DetachReport FakeVolumes::forceDetach(const MountPoint& mount) {
  std::optional<std::filesystem::path> bundle;
  {
    std::lock_guard lock(mutex_);
    bundle = bundleAt(mount);
  }
  detach(mount, true);
  std::lock_guard lock(mutex_);
  DetachReport report;
  if (!bundle) return report;
  // The holders move into the report as ended, so a later holders() call finds none for this
  // bundle.
  if (const auto held = holders_.find(*bundle); held != holders_.end()) {
    report.ended = std::move(held->second);
    holders_.erase(held);
  }
  // A full disk lets a forced detach through, but the report then says that changes were lost. The
  // disk stays full until setDiskFull clears it.
  report.changesLost = diskFull_.count(*bundle) > 0;
  return report;
}

std::vector<VolumeHolder> FakeVolumes::holders(const MountPoint& mount) {
  std::lock_guard lock(mutex_);
  const auto bundle = bundleAt(mount);
  if (!bundle || !holders_.count(*bundle)) return {};
  return holders_.at(*bundle);
}

void FakeVolumes::setHolders(const std::filesystem::path& bundle, std::vector<VolumeHolder> holders) {
  std::lock_guard lock(mutex_);
  holders_[bundle] = std::move(holders);
}

void FakeVolumes::failNormalDetach(const std::filesystem::path& bundle, std::optional<FenwardenError> error) {
  std::lock_guard lock(mutex_);
  // Erased first because emplace does not replace an existing entry. A nullopt therefore just
  // clears the failure.
  normalDetachFailure_.erase(bundle);
  if (error) normalDetachFailure_.emplace(bundle, std::move(*error));
}

void FakeVolumes::setDiskFull(const std::filesystem::path& bundle, bool full) {
  std::lock_guard lock(mutex_);
  if (full) {
    diskFull_.insert(bundle);
  } else {
    diskFull_.erase(bundle);
  }
}

// Noted before the detach is tried, so a scratch detach that throws is still listed. It also
// appears in calls() like any other detach.
void FakeVolumes::detachScratch(const MountPoint& mount, bool force) {
  {
    std::lock_guard lock(mutex_);
    scratch_.push_back(bundleAt(mount).value_or(mount.path));
  }
  detach(mount, force);
}

std::vector<std::filesystem::path> FakeVolumes::scratchDetaches() const {
  std::lock_guard lock(mutex_);
  return scratch_;
}

// The question itself is recorded, even when failStatus makes it throw. Tests that want to look
// without leaving a call use attached().
std::optional<MountPoint> FakeVolumes::isAttached(const std::filesystem::path& bundle) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"isAttached", bundle});
  if (failing_.count(bundle)) throw FenwardenError::hdiutilFailure(1, "listing failed");
  auto it = attached_.find(bundle);
  if (it == attached_.end()) return std::nullopt;
  return it->second;
}

// Changes the map without recording a call, as if the volume had come or gone by other hands than
// the registry's.
void FakeVolumes::setAttached(const std::filesystem::path& bundle, std::optional<MountPoint> mount) {
  std::lock_guard lock(mutex_);
  if (mount) {
    attached_[bundle] = *mount;
  } else {
    attached_.erase(bundle);
  }
}

// Attaches that reach the gate from now on block their thread until releaseAttaches, so the attach
// must run on another thread than the one that releases it.
void FakeVolumes::holdAttaches() {
  std::lock_guard lock(mutex_);
  holdingAttaches_ = true;
}

// Returns false if no attach reached the gate within the given time.
bool FakeVolumes::waitUntilAttachHeld(std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  return attachGate_.wait_for(lock, patience, [this] { return attachesHeld_ > 0; });
}

void FakeVolumes::releaseAttaches() {
  std::lock_guard lock(mutex_);
  holdingAttaches_ = false;
  // Tests and held attaches wait on the same condition variable, so everyone is woken and each
  // checks its own condition.
  attachGate_.notify_all();
}

// Clears the damage and then attaches in the usual way, so the calls read "repair", "attach". A
// bundle set by failAttach still fails. The lock ends with the inner block because attach takes it
// again.
MountPoint FakeVolumes::repairAndAttach(const std::filesystem::path& bundle, const SecureBytes& passphrase) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"repair", bundle});
    damaged_.erase(bundle);
  }
  return attach(bundle, std::nullopt, passphrase, false);
}

void FakeVolumes::damageFileSystem(const std::filesystem::path& bundle) {
  std::lock_guard lock(mutex_);
  damaged_.insert(bundle);
}

void FakeVolumes::failAttach(const std::filesystem::path& bundle) {
  std::lock_guard lock(mutex_);
  failingAttach_.insert(bundle);
}

void FakeVolumes::failStatus(const std::filesystem::path& bundle, bool fails) {
  std::lock_guard lock(mutex_);
  if (fails) {
    failing_.insert(bundle);
  } else {
    failing_.erase(bundle);
  }
}

// The stored flag says whether a forced detach fails too: false makes only the normal one fail.
void FakeVolumes::setBusy(const std::filesystem::path& bundle, bool busy, bool evenForced) {
  std::lock_guard lock(mutex_);
  if (busy) {
    busy_[bundle] = evenForced;
  } else {
    busy_.erase(bundle);
  }
}

std::optional<MountPoint> FakeVolumes::attached(const std::filesystem::path& bundle) const {
  std::lock_guard lock(mutex_);
  auto it = attached_.find(bundle);
  if (it == attached_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeVolumes::Call> FakeVolumes::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeVolumes::Call> FakeVolumes::takeCalls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

// Takes no lock, so the caller must hold the mutex. Mounts are compared by path alone.
std::optional<std::filesystem::path> FakeVolumes::bundleAt(const MountPoint& mount) const {
  for (const auto& [bundle, mp] : attached_) {
    if (mp.path == mount.path) return bundle;
  }
  return std::nullopt;
}

// --- Drives ------------------------------------------------------------------

TestDrive makeDrive(const std::filesystem::path& folder, const std::string& vaultID, const std::string& label,
                    Policy policy, const std::shared_ptr<softkey::SoftKey>& key, std::optional<std::string> pin,
                    VolumeManager* imageMaker, std::int64_t sizeMB, bool limitedAsNew) {
  (void)key;
  // A real provider talking to the software key. Its PIN source gives the same PIN at each
  // request, or nothing when the drive is made without one.
  auto provider = std::make_shared<LibFido2Provider>(
      std::nullopt,
      [pin]() -> std::optional<SecureBytes> {
        if (!pin) return std::nullopt;
        return SecureBytes::fromText(*pin);
      },
      softkey::softKeyAccess());
  auto replies = SerialExecutor::create("test-bind");
  // The binding reports through a callback, and the promise turns that into a wait. The callback
  // refers to this local, and get() below keeps the function from going on before the result is
  // set.
  std::promise<Outcome<BoundKey>> bound;
  // The same salt goes into the binding and into the unlocker below. The key's secret depends on
  // it, so a different salt in the header would yield another secret at unlock and the drive would
  // not open.
  const Bytes salt = Randomness::bytes(32);
  VaultBinding::bind(
      provider, salt, policy.requirePIN, label, [](int, std::function<void()> proceed) { proceed(); }, replies,
      [&bound](Outcome<BoundKey> result) { bound.set_value(std::move(result)); });
  BoundKey credential = bound.get_future().get().value();

  TestDrive drive{VaultLayout(folder / (vaultID + ".kavri")), {}, {}};
  // Both unlockers are made from this one key, so the security key and the recovery words lead to
  // the same volume passphrase.
  const SecureBytes vmk = KeyHierarchy::generateVMK();
  auto recovery = BIP39::generateRecovery();
  Header& h = drive.header;
  h.vaultID = vaultID;
  h.label = label;
  h.createdAt = "2024-01-01T00:00:00Z";
  h.volume = {"sparsebundle", "APFS", sizeMB, {}};
  h.policy = policy;
  h.unlockers.push_back(VaultCrypto::makeFidoUnlocker("u-01", "Soft Key", credential.credentialID, salt,
                                                      credential.secret, vmk, vaultID, h.createdAt,
                                                      UnlockerType::fido2HmacSecret));
  h.unlockers.push_back(VaultCrypto::makeRecoveryUnlocker("u-recovery", recovery.entropy, vmk, vaultID, h.createdAt));
  credential.secret.zeroize();
  recovery.entropy.zeroize();
  HeaderStore::write(h, drive.layout);
  // Without an image maker the drive is only a folder with a header, which is enough for
  // FakeVolumes, since it never looks at the disk.
  if (imageMaker) {
    const auto bundle = drive.layout.containerURL();
    imageMaker->create(bundle, sizeMB, "KAVRI", KeyHierarchy::passphrase(vmk));
    if (limitedAsNew) {
      // The end is worked out from the vault's id and its bundle, so it needs the finished image.
      // A drive with no such end stops the test setup instead of going on without the limit.
      const auto end = VaultRegistry::partitionLimitEnd(vaultID, bundle);
      if (!end) throw std::runtime_error("a drive of this size has no decoy region");
      VaultRegistry::limitNewImageNow(bundle, KeyHierarchy::passphrase(vmk), *end);
    }
  }
  // Wiped only here because the image's passphrase is derived from it above.
  vmk.zeroize();
  // The words are kept in plain text so that tests can type them into the recovery dialog.
  drive.words = recovery.words;
  return drive;
}

// --- RegistryRig ---------------------------------------------------------------

RegistryRig::RegistryRig(const std::filesystem::path& where)
    : folder(where), settings(std::make_shared<SettingsStore>(where / "config" / "settings.json")) {
  parts.executor = executor;
  parts.settings = settings;
  parts.ui = ui->ports();
  parts.clock = clock;
  parts.volume = volumes;
  parts.keyProvider = [](LibFido2Provider::PINSource pin) {
    return std::make_shared<LibFido2Provider>(std::nullopt, std::move(pin), softkey::softKeyAccess());
  };
  // This and the decoy and placeholder parts hold a plain pointer to the rig, so the registry must
  // not outlive it; the destructor drops the rig's reference.
  parts.coordinatorEnvironment = [this](const std::string&) {
    return VaultCoordinator::Environment{executor, clock};
  };
  parts.idleSeconds = [idle = idle] { return idle->load(); };
  parts.clearQuickLookCache = [] {};
  // The watcher factories return null, so no outside event reaches the registry unless a test
  // swaps in a watcher or makes the call itself.
  parts.watchers.keys = [] { return std::shared_ptr<DeviceWatcher>(); };
  parts.watchers.sleep = [](std::function<void()>) { return std::shared_ptr<SleepMonitor>(); };
  parts.watchers.volumes = [](std::function<void(const std::string&)>) { return std::shared_ptr<VolumeWatcher>(); };
  parts.watchers.screenLock = [](std::function<void()>) { return std::shared_ptr<ScreenLockWatcher>(); };
  parts.watchers.writeTrouble = [](std::function<void()>) { return std::shared_ptr<WriteTroubleWatcher>(); };
  // With no decoy password set nothing matches. With "0000" set, the PIN 0000 gives the key text
  // "key of 0000" and any other PIN gives nothing.
  parts.decoy.matches = [this](const SecureBytes& pin, const std::filesystem::path&) -> std::optional<SecureBytes> {
    if (!decoyPassword || text(pin) != *decoyPassword) return std::nullopt;
    return SecureBytes::fromText("key of " + *decoyPassword);
  };
  parts.decoy.open = [this](SecureBytes key, VaultItemPtr item, std::function<void()> done) {
    // The key is wiped unused; only the drive's id is noted, and done runs at once.
    key.zeroize();
    decoyOpens.push_back(item->id);
    done();
  };
  parts.attachPlaceholder = [this](VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done) {
    placeholderAsks.push_back(item->id);
    done(MountPoint{"/media/test/placeholder", std::nullopt});
  };
}

RegistryRig::~RegistryRig() {
  if (registry) {
    settle();
    // A drive seen ejected at the end of a test gets a placeholder: it goes
    // with the registry, so no image of the test stays attached.
    registry->forgetPlaceholder({});
    settle();
  }
  registry.reset();
  // Runs what is still queued after the registry has let go, while the rig's members that those
  // tasks may use still exist.
  executor->runAll();
}

// The full name is needed: inside the class a plain settle would find this method and not the free
// function.
void RegistryRig::settle() { kavri::test::settle(*executor); }

// Runs queued work on the calling thread until the condition holds, and otherwise waits up to 2 ms
// for a task from another thread. The condition is tested before the deadline, so one that already
// holds succeeds even with no patience. Time is the real steady clock, not the rig's.
bool RegistryRig::runUntil(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    settle();
    if (!done()) executor->waitForTask(std::chrono::milliseconds(2));
  }
  return true;
}

std::shared_ptr<VaultRegistry> RegistryRig::make() {
  registry = VaultRegistry::create(parts);
  return registry;
}

// Works only after make(), and throws when the index is past the last drive.
VaultItemPtr RegistryRig::item(std::size_t index) const { return registry->vaults.get().at(index); }

VaultState RegistryRig::state(std::size_t index) const { return item(index)->state.get(); }

// --- RegistryTest --------------------------------------------------------------

Policy RegistryTest::defaultPolicy() {
  Policy p;
  p.requirePIN = false;
  p.gracePeriodSec = 0;
  p.lockOnSleep = true;
  return p;
}

// The software key is plugged in with the first drive and shared by the later ones, so changing
// keyPIN after that has no effect on the key itself.
TestDrive& RegistryTest::addDrive(const std::string& label, Policy policy) {
  if (!key) {
    softkey::SoftKey::Settings settings;
    settings.pin = keyPIN;
    key = softkey::SoftKey::plugIn(settings);
  }
  char id[40];
  // The id counts from one in eight hex digits, so the first drive is
  // 00000001-0000-4000-8000-000000000000. Its 36 characters and the closing zero fit in the 40
  // bytes.
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", drives.size() + 1);
  drives.push_back(makeDrive(dir.path() / "drives", id, label, policy, key, keyPIN));
  // The new path is appended to the stored list, so drives keep the order in which they were
  // added.
  std::vector<std::string> paths = rig.settings->strings("vaultPaths").value_or(std::vector<std::string>{});
  paths.push_back(drives.back().layout.root.string());
  rig.settings->setStrings("vaultPaths", paths);
  return drives.back();
}

void RegistryTest::startRegistry() {
  rig.make()->start();
  rig.settle();
}

void RegistryTest::unlockDrive(std::size_t i) {
  // The event goes straight to this drive's coordinator, since the rig has no key watcher by
  // default. Other drives hear nothing of it.
  rig.item(i)->coordinator()->send(VaultEvent::KeyInserted{});
  rig.settle();
  ASSERT_TRUE(rig.state(i).is<VaultState::Unlocked>()) << rig.state(i).description();
}

// Lists the drive folders, extension included, for calls of one kind in the order they were made.
// The name must match exactly: "detach" leaves out "forceDetach".
std::vector<std::string> RegistryTest::volumeCalls(const std::string& what) {
  std::vector<std::string> out;
  for (const auto& c : rig.volumes->calls()) {
    if (c.what == what) out.push_back(c.bundle.parent_path().filename().string());
  }
  return out;
}

}  // namespace kavri::test
