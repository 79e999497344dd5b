// A drive's whole life with the real parts: the disk-image tool attaching an
// encrypted image, the software security key answering through libfido2, and
// the coordinator on its own executor with the system clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "DeviceWatch/FakeBus.hpp"
#include "FenwardenCore/Concurrency/SerialExecutor.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "FidoKit/SoftKey/SoftKey.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VaultKit/Printers.hpp"
#include "VaultKit/ProcessCensus.hpp"
#include "VaultKit/TestSupport.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

extern char** environ;

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records notices and unmount reports and lets the test wait for them.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  bool waitFor(const std::string& line, std::chrono::seconds patience = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // The first line that starts with the prefix, once there is one.
  std::optional<std::string> waitForStart(const std::string& prefix, std::chrono::seconds patience = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, patience, [&] {
      for (const auto& line : lines_)
        if (line.rfind(prefix, 0) == 0) found = line;
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Unmounts as someone else than the drive's coordinator would: root
// directly, a desktop user through the disk service, as the file manager does.
void unmountFromOutside(const fs::path& mountPoint) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::umount2(mountPoint.c_str(), 0), 0) << std::strerror(errno);
    return;
  }
  std::string device;
  for (const auto& entry : MountInfo::read())
    if (entry.mountPoint == mountPoint.string()) device = entry.source;
  ASSERT_FALSE(device.empty()) << mountPoint << " is not mounted";
  const auto result =
      ProcessRunner::run("/usr/bin/udisksctl", {"unmount", "--no-user-interaction", "--block-device", device});
  ASSERT_EQ(result.exitCode, 0) << result.stdoutString() << result.stderrString();
}

class RealDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!attachesImages()) GTEST_SKIP() << "attaching images needs root or the disk service";
    // A drive made the way drive creation makes one: a credential bound on the
    // key, the master key wrapped for it, the image created with its passphrase.
    auto bound = std::make_shared<std::promise<Outcome<BoundKey>>>();
    const Bytes salt = Randomness::bytes(32);
    VaultBinding::bind(
        fido, salt, false, "KAVRI Test", [](int, std::function<void()> proceed) { proceed(); }, replies,
        [bound](Outcome<BoundKey> result) { bound->set_value(std::move(result)); });
    auto result = bound->get_future().get();
    ASSERT_TRUE(result) << "binding the soft key failed";
    BoundKey key = std::move(result).value();
    const SecureBytes vmk = KeyHierarchy::generateVMK();
    header.vaultID = "6a1d7e52-93c4-4b0f-8e27-51f0c3a9d846";
    header.label = "Real Drive";
    header.createdAt = "2024-01-01T00:00:00Z";
    header.volume = {"sparsebundle", "APFS", 128, {}};
    header.policy.requirePIN = false;
    header.policy.gracePeriodSec = 0;
    header.unlockers.push_back(VaultCrypto::makeFidoUnlocker("u-01", "Soft Key", key.credentialID, salt, key.secret,
                                                             vmk, header.vaultID, header.createdAt,
                                                             UnlockerType::fido2HmacSecret));
    key.secret.zeroize();
    HeaderStore::write(header, layout);
    volume->create(layout.containerURL(), 128, "KAVRI", KeyHierarchy::passphrase(vmk));
    vmk.zeroize();

    coordinator = VaultCoordinator::create(layout, header, fido, volume,
                                           [this](const VaultNotice& n) { journal.add(n.description()); });
  }

  void TearDown() override {
    coordinator.reset();
    watcher.stop();
    // Whatever happened, no image of this test stays attached.
    try {
      if (auto mp = volume->isAttached(layout.containerURL())) volume->detach(*mp, true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "could not detach the test's image: " << e.what();
    }
  }

  VaultState state() {
    std::promise<VaultState> answer;
    coordinator->state([&](const VaultState& s) { answer.set_value(s); });
    return answer.get_future().get();
  }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  VaultLayout layout{dir.path() / "data" / "Kavri" / "6a1d7e52-93c4-4b0f-8e27-51f0c3a9d846.kavri"};
  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn();
  FidoProviderPtr fido =
      std::make_shared<LibFido2Provider>(std::nullopt, LibFido2Provider::PINSource{}, softkey::softKeyAccess());
  std::shared_ptr<SerialExecutor> replies = SerialExecutor::create("test-replies");
  VolumeManagerPtr volume = std::make_shared<HdiutilVolumeManager>();
  Header header;
  Journal journal;
  VolumeWatcher watcher{[this](const std::string& path) { journal.add("unmounted " + path); }};
  std::shared_ptr<VaultCoordinator> coordinator;
};

}  // namespace

TEST_F(RealDrive, UnlockWriteLockByPullingTheKeyAndReadBack) {
  coordinator->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(journal.waitFor("unlocked")) << ::testing::PrintToString(journal.take());
  const auto mounted = state().mountPoint();
  ASSERT_TRUE(mounted);
  const auto listed = volume->isAttached(layout.containerURL());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->path, mounted->path);
  {
    std::ofstream out(mounted->path / "note.txt");
    out << "kept under lock and key\n";
  }

  watcher.start();
  coordinator->send(VaultEvent::KeyRemoved{});
  // Nothing held it: a plain lock, not a forced one.
  ASSERT_TRUE(journal.waitFor("relocked")) << ::testing::PrintToString(journal.take());
  EXPECT_EQ(state(), VaultState(VaultState::Locked{}));
  EXPECT_EQ(volume->isAttached(layout.containerURL()), std::nullopt);
  EXPECT_TRUE(journal.waitFor("unmounted " + mounted->path.string())) << "the volume watcher saw it go";
  bool holds = true;
  std::promise<void> asked;
  coordinator->holdsKeyMaterial([&](bool h) {
    holds = h;
    asked.set_value();
  });
  asked.get_future().wait();
  EXPECT_FALSE(holds);
  journal.take();

  coordinator->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(journal.waitFor("unlocked")) << ::testing::PrintToString(journal.take());
  const auto again = state().mountPoint();
  ASSERT_TRUE(again);
  std::ifstream in(again->path / "note.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept under lock and key\n");
}

// Processes that hold the volume (a reader with a file on its standard
// input, a shell whose working folder is in it and that ignores SIGTERM)
// are ended by the lock: once it says locked, none of them can read a byte.
TEST_F(RealDrive, LockingEndsWhatHoldsTheVolumeBeforeItSaysLocked) {
  coordinator->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(journal.waitFor("unlocked")) << ::testing::PrintToString(journal.take());
  const auto mounted = state().mountPoint();
  ASSERT_TRUE(mounted);
  const auto note = mounted->path / "note.txt";
  std::ofstream(note) << "for no one else\n";
  fs::create_directory(mounted->path / "folder");
  const auto start = [](const std::string& script, const fs::path& argument) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", argument.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const std::vector<pid_t> holders = {
      start("exec sleep 1000 < \"$1\"", note),
      start("cd \"$1\" && trap '' TERM && while :; do sleep 1; done", mounted->path / "folder"),
  };
  // Both are in place once a normal unmount would be refused.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const pid_t pid : holders) {
    const auto cwd = "/proc/" + std::to_string(pid) + "/cwd";
    const auto input = "/proc/" + std::to_string(pid) + "/fd/0";
    std::error_code error;
    while (fs::read_symlink(cwd, error).string().rfind(mounted->path.string(), 0) != 0 &&
           fs::read_symlink(input, error) != note && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  coordinator->send(VaultEvent::LockNow{});
  // The notice names the programs it ended.
  const auto forced = journal.waitForStart("forcedLock(");
  ASSERT_TRUE(forced) << ::testing::PrintToString(journal.take());
  EXPECT_NE(forced->find("sleep"), std::string::npos) << *forced;
  EXPECT_NE(forced->find("sh"), std::string::npos) << *forced;
  EXPECT_EQ(state(), VaultState(VaultState::Locked{}));
  for (const pid_t pid : holders) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "holder " << pid << " still runs after the lock";
    std::ifstream input("/proc/" + std::to_string(pid) + "/fd/0");
    EXPECT_FALSE(input.is_open());
  }
  EXPECT_EQ(volume->isAttached(layout.containerURL()), std::nullopt);
}

// A lock the drive outlasts (a loop over a file on it, which no signal ends)
// says what holds it and that nothing new is read from it, and keeps
// trying: once the loop lets go, a retry locks the drive.
TEST_F(RealDrive, ALockTheDriveOutlastsSaysWhatHoldsItAndLocksOnceItIsLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "sets a loop up by hand, as only root may";
  coordinator->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(journal.waitFor("unlocked")) << ::testing::PrintToString(journal.take());
  const auto mounted = state().mountPoint();
  ASSERT_TRUE(mounted);
  const auto file = mounted->path / "disk.img";
  std::ofstream(file).close();
  fs::resize_file(file, 4 << 20);
  const auto set = ProcessRunner::run("/usr/sbin/losetup", {"--find", "--show", file.string()});
  ASSERT_EQ(set.exitCode, 0) << set.stderrString();
  std::string loop = set.stdoutString();
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  struct LetGo {
    std::string node;
    void operator()() {
      if (!node.empty()) ProcessRunner::run("/usr/sbin/losetup", {"-d", std::exchange(node, {})});
    }
    ~LetGo() { (*this)(); }
  } letGo{loop};

  coordinator->send(VaultEvent::LockNow{});
  const auto failed = journal.waitForStart("lockFailed(", 120s);
  ASSERT_TRUE(failed) << ::testing::PrintToString(journal.take());
  EXPECT_NE(failed->find(loop + " (a loop over a file on the drive)"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("; sealed"), std::string::npos) << *failed;
  EXPECT_TRUE(state().is<VaultState::LockPending>()) << state().description();

  letGo();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!state().is<VaultState::Locked>() && std::chrono::steady_clock::now() < deadline)
    journal.waitForStart("no such notice", 1s);
  EXPECT_TRUE(state().is<VaultState::Locked>()) << state().description() << ::testing::PrintToString(journal.take());
  EXPECT_EQ(volume->isAttached(layout.containerURL()), std::nullopt);
}

// Fault: a volume unmounted from outside showed the drive locked while its
// image stayed attached with its helper running, its partition ready to be
// mounted again by hand.
TEST_F(RealDrive, AVolumeUnmountedFromOutsideHasItsImageDetached) {
  coordinator->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(journal.waitFor("unlocked")) << ::testing::PrintToString(journal.take());
  const auto mounted = state().mountPoint();
  ASSERT_TRUE(mounted);
  ASSERT_NO_FATAL_FAILURE(unmountFromOutside(mounted->path));

  coordinator->send(VaultEvent::ExternallyUnmounted{});
  ASSERT_TRUE(journal.waitFor("relocked")) << ::testing::PrintToString(journal.take());
  EXPECT_EQ(state(), VaultState(VaultState::Locked{}));
  const auto listing = ProcessRunner::run(ToolPaths::current().hdiutil, {"info", "-plist"});
  ASSERT_EQ(listing.exitCode, 0);
  const auto bundle = fs::canonical(layout.containerURL()).string();
  for (const auto& image : DetachFallback::parseImages(listing.stdout))
    EXPECT_NE(image.imagePath, bundle) << "the image is still attached";
}

namespace {

// The guard as the application starts it: with the application's process id,
// its standard input and output on the null device.
pid_t startGuardFor(pid_t application) {
  const std::string guard = ToolPaths::current().guard.string();
  const std::string id = std::to_string(application);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(guard.c_str()), const_cast<char*>(id.c_str()), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, guard.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

}  // namespace

// A desktop user's drives open and close without root's rights anywhere in
// our programs: the test program (in the application's place), its guard, the
// disk tools and the image helper keep the user's ids through a whole unlock,
// write and lock; only the disk service does what needs root.
TEST_F(RealDrive, NoProgramOfOursRunsAsRootThroughAnUnlockAndALock) {
  if (::geteuid() == 0) GTEST_SKIP() << "tells only as a desktop user (scripts/user-route-services.sh --as-scratch-user)";
  const std::string self = ProcessCensus::ownName();
  ASSERT_FALSE(self.empty());
  ProcessCensus census({self, "KavriGuard", "hdiutil", "diskutil", "kavri-diskimage"});
  const pid_t guard = startGuardFor(::getpid());
  ASSERT_GT(guard, 0);

  coordinator->send(VaultEvent::KeyInserted{});
  const bool unlocked = journal.waitFor("unlocked");
  bool relocked = false;
  if (unlocked) {
    const auto mounted = state().mountPoint();
    if (mounted) {
      const int fd = ::open((mounted->path / "note.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, "x", 1), 1);
      EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
      ::close(fd);
    }
    coordinator->send(VaultEvent::KeyRemoved{});
    relocked = journal.waitFor("relocked");
  }
  census.stop();
  ::kill(guard, SIGKILL);
  ::waitpid(guard, nullptr, 0);
  ASSERT_TRUE(unlocked && relocked) << ::testing::PrintToString(journal.take());

  const auto root = census.rootSightings();
  EXPECT_TRUE(root.empty()) << ::testing::PrintToString(root);
  const auto seen = census.seen();
  for (const std::string& name : std::vector<std::string>{self, "KavriGuard", "hdiutil", "kavri-diskimage"})
    EXPECT_TRUE(seen.count(name)) << name << " was never seen; seen: " << ::testing::PrintToString(seen);
}
