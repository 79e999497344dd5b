/*
 * Lets the drive tests run creation, key changes and removal with software keys and plain folders
 * in place of hardware keys and disk images. Each SlotProvider operation reads the slot's current
 * path and builds a new LibFido2Provider for it, so a key swapped between two operations takes
 * effect at once. ImageMaker makes and records images itself but passes mounting on to the rig's
 * FakeVolumes. SetUp puts both into rig.parts, which has to be done before startEmpty makes the
 * registry. Slot and image maker guard their state with mutexes because operations may reach them
 * from other threads.
 */
#include "RegistryKit/DriveChangeSupport.hpp"

#include <fstream>
#include <thread>

namespace kavri::test {

// Replaces the previous key's path. The slot stores the path alone and does not keep the key
// alive; the fixture's keys list does that for keys made with plugKey.
void KeySlot::insert(const std::shared_ptr<softkey::SoftKey>& key) {
  std::lock_guard lock(mutex_);
  path_ = key->path();
}

std::string KeySlot::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

SlotProvider::SlotProvider(std::shared_ptr<KeySlot> slot, LibFido2Provider::PINSource pin)
    : slot_(std::move(slot)), pin_(std::move(pin)) {}

// An empty path, as before the first insert, becomes nullopt and names no device. The PIN source
// is copied, not moved, since later operations need it again.
std::shared_ptr<LibFido2Provider> SlotProvider::now() const {
  const std::string path = slot_->path();
  return std::make_shared<LibFido2Provider>(path.empty() ? std::nullopt : std::optional(path), pin_,
                                            softkey::softKeyAccess());
}

void SlotProvider::listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const {
  now()->listAuthenticators(std::move(replyOn), std::move(done));
}
void SlotProvider::enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
                          FidoDone<EnrolledCredential> done) const {
  now()->enroll(std::move(rpId), std::move(userLabel), std::move(replyOn), std::move(done));
}
void SlotProvider::deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                                FidoDone<SecureBytes> done) const {
  now()->deriveSecret(std::move(rpId), std::move(credentialID), std::move(salt), requirePIN, std::move(replyOn),
                      std::move(done));
}
void SlotProvider::deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt, bool requirePIN,
                                     WeakExecutor replyOn, FidoDone<CredentialSecret> done) const {
  now()->deriveSecretMulti(std::move(rpId), std::move(credentialIds), std::move(salt), requirePIN, std::move(replyOn),
                           std::move(done));
}
void SlotProvider::holdsAnyCredential(std::string rpId, std::vector<Bytes> credentialIds, WeakExecutor replyOn,
                                      FidoDone<bool> done) const {
  now()->holdsAnyCredential(std::move(rpId), std::move(credentialIds), std::move(replyOn), std::move(done));
}
// Cancels through the static call because no provider is kept here whose operation could be
// cancelled on its own.
void SlotProvider::cancelInFlight() const { LibFido2Provider::cancelAllInFlight(); }

void ImageMaker::create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
                        const SecureBytes& passphrase) {
  // A unique_lock, since the wait below has to let go of the mutex. The failure check comes before
  // any work, so a failed create leaves neither a folder nor a record.
  std::unique_lock lock(mutex_);
  if (fail_) throw FenwardenError::hdiutilFailure(1, "create failed");
  std::filesystem::create_directories(at);
  std::ofstream(at / "Info.plist") << "image";
  created_.push_back({at, sizeMB, volumeName, std::string(passphrase.bytes().begin(), passphrase.bytes().end())});
  if (holdingCreates_) {
    // One condition variable serves both sides: the create announces that it is held, then waits
    // for its release. While it waits the mutex is free, so the test can call created(), which
    // already lists this image, or releaseCreates().
    ++createsHeld_;
    createGate_.notify_all();
    createGate_.wait(lock, [this] { return !holdingCreates_; });
    --createsHeld_;
  }
}
MountPoint ImageMaker::attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                              const SecureBytes& passphrase, bool readOnly) {
  return volumes_->attach(bundle, mountpoint, passphrase, readOnly);
}
void ImageMaker::detach(const MountPoint& mount, bool force) { volumes_->detach(mount, force); }
std::optional<MountPoint> ImageMaker::isAttached(const std::filesystem::path& bundle) {
  return volumes_->isAttached(bundle);
}
std::vector<ImageMaker::Created> ImageMaker::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}
void ImageMaker::failCreates(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}
void ImageMaker::holdCreates() {
  std::lock_guard lock(mutex_);
  holdingCreates_ = true;
}
// Answers false if no create was held in time. The count is checked before waiting, so a create
// that was held before this call is noticed too.
bool ImageMaker::waitUntilCreateHeld(std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  return createGate_.wait_for(lock, patience, [this] { return createsHeld_ > 0; });
}
void ImageMaker::releaseCreates() {
  std::lock_guard lock(mutex_);
  holdingCreates_ = false;
  createGate_.notify_all();
}

void DriveChangeTest::SetUp() {
  rig.parts.volume = images;
  rig.parts.keyProvider = [slot = slot](LibFido2Provider::PINSource pin) {
    return std::make_shared<SlotProvider>(slot, std::move(pin));
  };
  // Provisioning is recorded and answered at once, on the caller's stack. The callback may be
  // empty, hence the check.
  rig.parts.drives.provisionDecoy = [this](VaultItemPtr item, std::string vaultID, std::function<void()> done) {
    EXPECT_EQ(item->id, vaultID);
    provisioned.push_back(vaultID);
    if (done) done();
  };
  rig.parts.drives.partitionLimitEnd = [](const std::string&, const std::filesystem::path&) {
    return std::optional<std::int64_t>(64 * 1048576);
  };
  rig.parts.drives.limitNewImage = [this](const std::filesystem::path& bundle, const SecureBytes&, std::int64_t) {
    // The image lies inside the drive's folder, so the parent's name without its extension is
    // recorded: an image in id-1.kavri is listed as id-1.
    limited.push_back(bundle.parent_path().stem().string());
  };
}

// The first key plugged stays the fixture's key; later ones are just added to the list. Plugging
// does not put a key into the slot, so a test must also call slot->insert.
std::shared_ptr<softkey::SoftKey> DriveChangeTest::plugKey(std::optional<std::string> pin) {
  softkey::SoftKey::Settings settings;
  settings.pin = std::move(pin);
  keys.push_back(softkey::SoftKey::plugIn(settings));
  if (!key) key = keys.back();
  return keys.back();
}

// Discards what the user interface recorded during the start, so that a test sees just the lines
// its own steps cause.
void DriveChangeTest::startEmpty() {
  rig.make()->start();
  rig.settle();
  rig.ui->take();
}

// The condition is tested before the deadline, so work finished in the last pass still counts. A
// timeout records a failure and returns normally: the calling test goes on and must not assume
// that done was reached.
void DriveChangeTest::waitForTools(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    rig.executor->runAll();
    if (done()) return;
    if (std::chrono::steady_clock::now() > deadline) return ADD_FAILURE() << "timed out";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kavri::test
