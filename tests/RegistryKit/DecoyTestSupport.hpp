// Shared pieces of the decoy drive's tests: a volume manager whose images are
// plain folders (created bundles get an Info.plist, a token and a few bands),
// a drive whose container is a sparse bundle of about 23 GiB nominal, and a
// registry test with the decoy's own code wired in (no test hooks).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RegistryKit/RegistryTestSupport.hpp"

namespace kavri::test {

inline constexpr std::int64_t bandSize8M = 8388608;
inline constexpr std::int64_t drive23G = 23LL * 1024 * 1024 * 1024;

void writeInfoPlist(const std::filesystem::path& bundle, std::int64_t bandSize, std::int64_t size);

class DecoyVolumes final : public VolumeManager {
 public:
  explicit DecoyVolumes(std::shared_ptr<FakeVolumes> inner) : inner_(std::move(inner)) {}

  void create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
              const SecureBytes& passphrase) override;
  MountPoint attach(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& mountpoint,
                    const SecureBytes& passphrase, bool readOnly) override;
  void detach(const MountPoint& mount, bool force) override;
  std::optional<MountPoint> isAttached(const std::filesystem::path& bundle) override;
  std::vector<DriveWriteTrouble> writeTroubles() override { return inner_->writeTroubles(); }

  // A create blocks until released (counted in creates()).
  void holdCreates(bool hold);
  void releaseCreates();
  int creates() const { return creates_.load(); }
  // Attaches of images under this folder fail.
  void failAttachesUnder(std::optional<std::filesystem::path> folder);
  // Passphrases each created image was made with, by path.
  std::optional<std::string> passphraseOf(const std::filesystem::path& image) const;
  std::vector<std::string> attachedReadOnly() const;
  // Every attach, in order.
  std::vector<std::filesystem::path> attaches() const;
  // Images under the wrapper folder are kept here, each at a mount point of
  // its own name; a busy one fails forced detaches too.
  void setBusy(const std::filesystem::path& image, bool busy);
  // As the system does with loop devices and mount folders: an image of the
  // wrapper folder gets the mount point (path and device) of the image
  // detached last, and a detach by it detaches whatever holds it now.
  void handOutNamesAgain(bool reuse);

 private:
  std::shared_ptr<FakeVolumes> inner_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  int releases_ = 0;
  std::atomic<int> creates_{0};
  std::optional<std::filesystem::path> failUnder_;
  std::vector<std::pair<std::filesystem::path, std::string>> made_;
  std::vector<std::string> readOnly_;
  std::vector<std::filesystem::path> attaches_;
  std::map<std::filesystem::path, MountPoint> own_;
  std::set<std::filesystem::path> busy_;
  bool reuse_ = false;
  std::optional<MountPoint> freed_;
};

// Every line both logs take (the system log and standard error) while it
// lives. `telling()` gives those that would tell a reader of the journal
// that there is a decoy, or that one is or was open.
class LogWatch {
 public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  std::vector<std::string> lines() const;
  std::vector<std::string> telling() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every distinct command line of every process while it lives, read from
// /proc as any local user reads it (a sweep after another on a thread of
// its own; a long-lived process such as an image's helper is always seen).
// `telling()` gives those that name a wrapper image (where a tool was also
// told whether to serve it read-only).
class CommandLineWatch {
 public:
  CommandLineWatch();
  ~CommandLineWatch();
  CommandLineWatch(const CommandLineWatch&) = delete;
  CommandLineWatch& operator=(const CommandLineWatch&) = delete;
  std::vector<std::string> telling();
  std::size_t seen();

 private:
  void stop();
  std::mutex mutex_;
  std::set<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread sweeper_;
};

class DecoyTest : public RegistryTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // One drive that requires a PIN, with a container of 23 GiB nominal whose
  // first bands exist; registered and started.
  void startWithPINDrive();
  // Runs the executor until `ready` holds (blocking work may go on).
  bool runUntil(const std::function<bool()>& ready);
  // Sets the decoy password as the window does, on the drive unlocked
  // first (with its PIN) when it is not.
  Outcome<void> setPassword(const std::string& password);
  // The real drive unlocked with its PIN, when it is not already.
  bool unlockReal();
  bool tryDecoy(const std::string& pin);

  std::shared_ptr<DecoyVolumes> volumes;
  std::optional<std::string> savedCache;
};

}  // namespace kavri::test
