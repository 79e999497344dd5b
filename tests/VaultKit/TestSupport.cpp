/*
 * Implements the scripted fakes and the helpers that the lifecycle tests run on. A test sets up a
 * fake from its own thread, lets the code under test call it, and then reads back the recorded
 * calls; one mutex in each fake guards both the script and the records. Held attaches and detaches
 * block their calling thread at a shared gate, whereas held derives are queued and return at once.
 * settle() drives the executor until the answers have been run.
 */
#include "VaultKit/TestSupport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "FidoKit/MockFidoProvider.hpp"

namespace kavri::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavri-life-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the writable string, and the pattern
  // is the real path only after the call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // process from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool attachesImages() { return ::geteuid() == 0 || std::getenv("KAVRI_USER_ROUTE") != nullptr; }

// An empty buffer also counts as all zero.
bool allZero(const SecureBytes& bytes) {
  for (auto b : bytes.bytes()) {
    if (b != 0) return false;
  }
  return true;
}

DriveFixture::DriveFixture(Policy policy, std::string vaultID) {
  // The ID and the creation time must be set before the unlockers are made, because both are
  // passed into them.
  header.vaultID = std::move(vaultID);
  header.label = "Test Drive";
  header.createdAt = "2024-01-01T00:00:00Z";
  header.volume = {"sparsebundle", "APFS", 64, {}};
  header.policy = policy;
  // HeldFidoProvider computes its answers with the same function, so a derive with this credential
  // and salt yields the secret that unlocker "u-01" was made with.
  const SecureBytes secret = MockFidoProvider::simulatedSecret(credentialID, salt);
  header.unlockers.push_back(VaultCrypto::makeFidoUnlocker(
      "u-01", "Key", credentialID, salt, secret, vmk, header.vaultID, header.createdAt, UnlockerType::fido2HmacSecret));
  header.unlockers.push_back(
      VaultCrypto::makeRecoveryUnlocker("u-recovery", entropy, vmk, header.vaultID, header.createdAt));
}

// With one attach held at the gate, pass 1; with 0 the loop would run until the 300-second
// deadline, which marks the test as failed but still returns to it.
void settle(ManualExecutor& executor, int stillBlocked) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    executor.runAll();
    // The count is read before the queue on purpose. A worker posts its answer before it ends, so
    // once it is no longer counted its task is already visible in pending(). In the opposite
    // order, a worker could post and end between the two reads and its answer would be left unrun.
    if (blockingWorkInFlight() <= stillBlocked && executor.pending() == 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "work still in flight: " << blockingWorkInFlight();
      return;
    }
    // Blocking work answers by posting to the executor; a thread that ends
    // just after its answer was run is seen on the next short wait.
    executor.waitForTask(std::chrono::milliseconds(2));
  }
}

void FakeVolumeManager::create(const std::filesystem::path&, std::int64_t, const std::string&, const SecureBytes&) {
  throw std::logic_error("not used by the lifecycle");
}

MountPoint FakeVolumeManager::attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>&,
                                     const SecureBytes& passphrase, bool readOnly) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before the gate, so a test can see a held attach. The wait gives up the mutex, which
  // lets the test read the records and open the gate meanwhile.
  attaches_.push_back({bundle, std::string(passphrase.bytes().begin(), passphrase.bytes().end()), readOnly});
  gate_.wait(lock, [this] { return !holdAttaches_; });
  // Runs with the mutex held, so the thrower must not call back into this fake. It stays set and
  // fails later attaches too; when it throws, attached_ keeps its old value.
  if (attachThrower_) attachThrower_();
  attached_ = mountPoint;
  return mountPoint;
}

// Only records: it passes no gate, cannot be scripted to fail and leaves attached_ alone.
void FakeVolumeManager::attachUnmounted(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                                        bool readOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  setUps_.push_back({bundle, std::string(passphrase.bytes().begin(), passphrase.bytes().end()), readOnly});
}

void FakeVolumeManager::detach(const MountPoint& mount, bool force) {
  std::unique_lock<std::mutex> lock(mutex_);
  detaches_.push_back({mount, force});
  gate_.wait(lock, [this] { return !holdDetaches_; });
  // A scripted failure comes before the holder check, so it also defeats a forced detach. The
  // error is thrown as a copy and serves for later calls as well.
  if (!detachSucceeds_) throw detachError_;
  if (held_ && !force) throw FenwardenError::volumeBusy();
  held_ = false;
  attached_.reset();
}

DetachReport FakeVolumeManager::forceDetach(const MountPoint& mount) {
  bool wasHeld = false;
  {
    // The flag has to be read first, because a successful detach clears it. The lock ends with
    // this block since detach() takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    wasHeld = held_;
  }
  detach(mount, true);
  if (!wasHeld) return {};
  return DetachReport{.ended = {{4242, "editor"}}};
}

void FakeVolumeManager::setHeld(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = held;
}

// The path is ignored: the answer is the last mount set by attach() or setAttached(), whichever
// bundle is asked about.
std::optional<MountPoint> FakeVolumeManager::isAttached(const std::filesystem::path&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isAttachedThrows_) throw FenwardenError::hdiutilFailure(1, "listing failed");
  return attached_;
}

std::vector<VolumeHolder> FakeVolumeManager::holders(const MountPoint&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++holdersCalls_;
  return holders_;
}

std::optional<bool> FakeVolumeManager::checkAfterForcedEject(const MountPoint&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The scripted result is used up by one call; the next gets nullopt until it is set again.
  return std::exchange(forcedEjectCheck_, std::nullopt);
}

void FakeVolumeManager::holdAttaches() {
  std::lock_guard<std::mutex> lock(mutex_);
  holdAttaches_ = true;
}

void FakeVolumeManager::releaseAttaches() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAttaches_ = false;
  }
  // Attaches and detaches wait on the same condition variable, so waking just one thread could
  // pick a held detach and leave the attach asleep. Each woken thread checks its own flag again.
  gate_.notify_all();
}

void FakeVolumeManager::holdDetaches() {
  std::lock_guard<std::mutex> lock(mutex_);
  holdDetaches_ = true;
}

void FakeVolumeManager::releaseDetaches() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdDetaches_ = false;
  }
  gate_.notify_all();
}

// An empty function turns the failure off again.
void FakeVolumeManager::failAttachWith(std::function<void()> thrower) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachThrower_ = std::move(thrower);
}

// Leaves detachError_ as it is, so passing false after an earlier failDetachesWith() brings back
// that error, not volumeBusy.
void FakeVolumeManager::setDetachSucceeds(bool succeeds) {
  std::lock_guard<std::mutex> lock(mutex_);
  detachSucceeds_ = succeeds;
}

void FakeVolumeManager::failDetachesWith(FenwardenError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  detachSucceeds_ = false;
  detachError_ = std::move(error);
}

// While throws is true the mount is stored but isAttached() throws instead of returning it. A
// later attach() does not clear this; another setAttached() does.
void FakeVolumeManager::setAttached(std::optional<MountPoint> attached, bool throws) {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = std::move(attached);
  isAttachedThrows_ = throws;
}

void FakeVolumeManager::setHolders(std::vector<VolumeHolder> holders) {
  std::lock_guard<std::mutex> lock(mutex_);
  holders_ = std::move(holders);
}

void FakeVolumeManager::setForcedEjectCheck(std::optional<bool> result) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedEjectCheck_ = result;
}

std::vector<FakeVolumeManager::AttachCall> FakeVolumeManager::attaches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attaches_;
}

std::vector<FakeVolumeManager::AttachCall> FakeVolumeManager::setUps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setUps_;
}

std::vector<FakeVolumeManager::DetachCall> FakeVolumeManager::detaches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return detaches_;
}

int FakeVolumeManager::holdersCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holdersCalls_;
}

void HeldFidoProvider::listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AuthenticatorInfo> keys;
  // An absent key gives a successful, empty list, not an error.
  if (keyPresent_) keys.push_back({"Soft Key", true});
  deliver(replyOn, std::move(done), Outcome<std::vector<AuthenticatorInfo>>::success(std::move(keys)));
}

void HeldFidoProvider::enroll(std::string, std::string, WeakExecutor replyOn, FidoDone<EnrolledCredential> done) const {
  deliver(replyOn, std::move(done), Outcome<EnrolledCredential>::failure(FenwardenError::noAuthenticatorPresent()));
}

void HeldFidoProvider::deriveSecret(std::string, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                                    FidoDone<SecureBytes> done) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the hold check, so held derives are included. Key presence is not consulted
  // here; it affects only the listing.
  ++deriveCalls_;
  requirePINs_.push_back(requirePIN);
  if (hold_) {
    // The callback moves into the queue and stays uncalled until answerHeld() or failHeld() takes
    // it out.
    held_.push_back({std::move(credentialID), std::move(salt), std::move(replyOn), std::move(done)});
    return;
  }
  SecureBytes secret = MockFidoProvider::simulatedSecret(credentialID, salt);
  delivered_.push_back(secret);
  deliver(replyOn, std::move(done), Outcome<SecureBytes>::success(secret));
}

// Turning the hold off affects new derives only; those already queued still need an answer each.
void HeldFidoProvider::holdDerives(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void HeldFidoProvider::setKeyPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyPresent_ = present;
}

// At least one derive must be held, as front() on an empty vector is undefined; check heldCount()
// first. With two queued, the first call answers the earlier one and leaves a count of 1.
void HeldFidoProvider::answerHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  Held h = std::move(held_.front());
  held_.erase(held_.begin());
  SecureBytes secret = MockFidoProvider::simulatedSecret(h.credentialID, h.salt);
  delivered_.push_back(secret);
  deliver(h.replyOn, std::move(h.done), Outcome<SecureBytes>::success(secret));
}

// Has the same precondition as answerHeld(), but adds nothing to delivered_, which lists only
// secrets handed out.
void HeldFidoProvider::failHeld(FenwardenError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Held h = std::move(held_.front());
  held_.erase(held_.begin());
  deliver(h.replyOn, std::move(h.done), Outcome<SecureBytes>::failure(std::move(error)));
}

std::size_t HeldFidoProvider::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

int HeldFidoProvider::deriveCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deriveCalls_;
}

std::vector<bool> HeldFidoProvider::requirePINs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requirePINs_;
}

std::vector<SecureBytes> HeldFidoProvider::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

}  // namespace kavri::test
