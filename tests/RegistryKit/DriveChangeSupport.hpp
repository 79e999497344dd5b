// Helpers of the tests of drive creation, backup keys and drive removal: a
// key slot the test swaps keys in (as the user plugs one out and another
// in), a volume manager that makes image folders, and a fixture wiring both
// into the usual registry rig.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"

namespace kavri::test {

// Every operation goes to the key whose path the slot holds at that moment.
class KeySlot {
 public:
  void insert(const std::shared_ptr<softkey::SoftKey>& key);
  std::string path() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

class SlotProvider final : public FidoProvider {
 public:
  SlotProvider(std::shared_ptr<KeySlot> slot, LibFido2Provider::PINSource pin);
  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override;
  void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override;
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override;
  void deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt, bool requirePIN,
                         WeakExecutor replyOn, FidoDone<CredentialSecret> done) const override;
  void holdsAnyCredential(std::string rpId, std::vector<Bytes> credentialIds, WeakExecutor replyOn,
                          FidoDone<bool> done) const override;
  void cancelInFlight() const override;

 private:
  std::shared_ptr<LibFido2Provider> now() const;
  std::shared_ptr<KeySlot> slot_;
  LibFido2Provider::PINSource pin_;
};

// Images are folders with a marker file; attaches and the rest go to the
// rig's FakeVolumes.
class ImageMaker final : public VolumeManager {
 public:
  explicit ImageMaker(std::shared_ptr<FakeVolumes> volumes) : volumes_(std::move(volumes)) {}
  void create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
              const SecureBytes& passphrase) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  void detach(const MountPoint& mount, bool force) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;

  struct Created {
    std::filesystem::path at;
    std::int64_t sizeMB;
    std::string volumeName;
    std::string passphrase;
  };
  std::vector<Created> created() const;
  void failCreates(bool fail);
  // Creates wait (on their own threads, their image made) until released;
  // answers once one waits.
  void holdCreates();
  bool waitUntilCreateHeld(std::chrono::seconds patience = std::chrono::seconds(300));
  void releaseCreates();

 private:
  std::shared_ptr<FakeVolumes> volumes_;
  mutable std::mutex mutex_;
  std::vector<Created> created_;
  bool fail_ = false;
  std::condition_variable createGate_;
  bool holdingCreates_ = false;
  int createsHeld_ = 0;
};

// A registry whose key is whatever the slot holds and whose images the
// ImageMaker makes. Keys are plugged on demand.
class DriveChangeTest : public RegistryTest {
 protected:
  void SetUp() override;
  std::shared_ptr<softkey::SoftKey> plugKey(std::optional<std::string> pin = std::nullopt);
  // Makes the registry (and starts it) once the test set everything up.
  void startEmpty();
  // Runs the rig's executor until done answers true; with the real disk
  // tools, which are slow on a busy machine, a longer wait than settle's.
  void waitForTools(const std::function<bool()>& done);

  std::shared_ptr<KeySlot> slot = std::make_shared<KeySlot>();
  std::shared_ptr<ImageMaker> images = std::make_shared<ImageMaker>(rig.volumes);
  std::vector<std::shared_ptr<softkey::SoftKey>> keys;
  std::vector<std::string> provisioned;  // drive ids the decoy provisioning ran for
  std::vector<std::string> limited;      // drive ids whose new image was limited
};

// Waits for the outcome of a registry operation that answers on the rig's
// executor.
template <class T>
struct Answer {
  std::optional<Outcome<T>> outcome;
  std::function<void(Outcome<T>)> callback() {
    return [this](Outcome<T> o) { outcome.emplace(std::move(o)); };
  }
};

}  // namespace kavri::test
