// Shared helpers of the lifecycle tests: a temporary folder, a drive header
// with a security-key and a recovery unlocker over known secrets, a fake
// volume manager and a security key whose answers the test releases.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/FidoProvider.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool allZero(const SecureBytes& bytes);

// Whether this process may attach drive images with the real tools: as root,
// or as a desktop user beside the disk service
// (scripts/user-route-services.sh --as-scratch-user).
bool attachesImages();

// A drive whose master key is `vmk`, unlocked by the simulated key's
// credential `credentialID` (unlocker "u-01") or by `entropy` ("u-recovery").
struct DriveFixture {
  SecureBytes vmk = SecureBytes::random(32);
  SecureBytes entropy = SecureBytes::random(32);
  Bytes credentialID{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  Bytes salt = Bytes(32, 0x5A);
  Header header;

  explicit DriveFixture(Policy policy, std::string vaultID = "0b4f2c1e-7a55-4d1e-9c2b-3f6a8d9e0a11");
};

// Runs the executor until it is idle and no blocking work is in flight except
// `stillBlocked` operations that the test holds on purpose. Waits for worker
// threads, never for timers.
void settle(ManualExecutor& executor, int stillBlocked = 0);

class FakeVolumeManager final : public VolumeManager {
 public:
  struct AttachCall {
    std::filesystem::path bundle;
    std::string passphrase;
    bool readOnly;
  };
  struct DetachCall {
    MountPoint mountPoint;
    bool force;
    bool operator==(const DetachCall&) const = default;
  };

  MountPoint mountPoint{"/media/test/KAVRI", "/dev/loop9p1"};

  void create(const std::filesystem::path&, std::int64_t, const std::string&, const SecureBytes&) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  // Recorded in setUps(); the attach that follows is recorded as any.
  void attachUnmounted(const std::filesystem::path& bundle, const SecureBytes& passphrase, bool readOnly) override;
  void detach(const MountPoint& mount, bool force) override;
  // Ends the held process ("editor", pid 4242) when there is one.
  DetachReport forceDetach(const MountPoint& mount) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;
  std::vector<VolumeHolder> holders(const MountPoint& mount) override;
  std::optional<bool> checkAfterForcedEject(const MountPoint& mount) override;

  // Scripting (any thread).
  void holdAttaches();
  void releaseAttaches();
  void holdDetaches();
  void releaseDetaches();
  void failAttachWith(std::function<void()> thrower);
  // Detaches succeed until told otherwise; a failing one throws volumeBusy,
  // or the error given here (what the tool said still holds the drive).
  void setDetachSucceeds(bool succeeds);
  void failDetachesWith(FenwardenError error);
  // A process holds the volume: a normal detach throws volumeBusy, a forced
  // one ends it and succeeds.
  void setHeld(bool held);
  void setAttached(std::optional<MountPoint> attached, bool throws = false);
  void setHolders(std::vector<VolumeHolder> holders);
  void setForcedEjectCheck(std::optional<bool> result);

  std::vector<AttachCall> attaches() const;
  std::vector<AttachCall> setUps() const;
  std::vector<DetachCall> detaches() const;
  int holdersCalls() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  bool holdAttaches_ = false;
  bool holdDetaches_ = false;
  std::function<void()> attachThrower_;
  bool detachSucceeds_ = true;
  FenwardenError detachError_ = FenwardenError::volumeBusy();
  bool held_ = false;
  std::optional<MountPoint> attached_;
  bool isAttachedThrows_ = false;
  std::vector<VolumeHolder> holders_;
  int holdersCalls_ = 0;
  std::optional<bool> forcedEjectCheck_;
  std::vector<AttachCall> attaches_;
  std::vector<AttachCall> setUps_;
  std::vector<DetachCall> detaches_;
};

// The simulated key of MockFidoProvider, except that derives can be held
// until the test answers them (the user has not touched the key yet).
class HeldFidoProvider final : public FidoProvider {
 public:
  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override;
  void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override;
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override;

  void holdDerives(bool hold);
  void setKeyPresent(bool present);
  // Answers the oldest held derive with the simulated secret (kept in
  // delivered()) or with the error.
  void answerHeld();
  void failHeld(FenwardenError error);
  std::size_t heldCount() const;
  int deriveCalls() const;
  std::vector<bool> requirePINs() const;
  std::vector<SecureBytes> delivered() const;

 private:
  struct Held {
    Bytes credentialID;
    Bytes salt;
    WeakExecutor replyOn;
    FidoDone<SecureBytes> done;
  };
  mutable std::mutex mutex_;
  bool hold_ = false;
  bool keyPresent_ = true;
  mutable std::vector<Held> held_;
  mutable int deriveCalls_ = 0;
  mutable std::vector<bool> requirePINs_;
  mutable std::vector<SecureBytes> delivered_;
};

}  // namespace kavri::test
