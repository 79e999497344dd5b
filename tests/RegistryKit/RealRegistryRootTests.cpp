// The registry with the real parts: encrypted images attached by the disk-image
// tool, the software security key answering through libfido2, the mount
// table watched for vanishing volumes and logind's sleep on a private bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "DeviceWatch/FakeBus.hpp"
#include "DeviceWatch/FakeKeys.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "RegistryKit/VaultReadme.hpp"
#include "VaultKit/FakeLogind.hpp"
#include "VaultKit/SleepMonitor.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads in binary so the bytes come back exactly as stored. A file that can't be opened gives an
// empty string, not an error, so a lost note shows up as a failed comparison.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixture for two drives with real encrypted images. The rig still supplies the executor, the
// clock and the user interface, while SetUp swaps in the real volume manager and the real
// watchers.
class RealRegistry : public ::testing::Test {
 protected:
  // A skip here leaves the test body out, but TearDown still runs, so TearDown has to cope with a
  // null watcher, no registry and an empty drive list.
  void SetUp() override {
    if (!attachesImages()) GTEST_SKIP() << "attaching images needs root or the disk service";
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    logind = std::make_unique<FakeLogind>(bus.address());
    ASSERT_TRUE(logind->started());
    softKey = softkey::SoftKey::plugIn();
    Policy policy;
    policy.requirePIN = false;
    policy.gracePeriodSec = 0;
    policy.lockOnSleep = true;
    const fs::path product = dir.path() / "data" / "Kavri";
    for (const char* id : {"3c5e1a7d-1111-4a2b-9c3d-5e6f7a8b9c01", "3c5e1a7d-2222-4a2b-9c3d-5e6f7a8b9c02"}) {
      // Character 9 of the id is the first digit of its second group, so the labels are "Real 1"
      // and "Real 2". Passing the volume manager makes makeDrive create an image as well as a
      // header.
      drives.push_back(makeDrive(product, id, std::string("Real ") + id[9], policy, softKey, std::nullopt, volume.get()));
      paths.push_back(drives.back().layout.root.string());
    }
    rig.settings->setStrings("vaultPaths", paths);

    // The rig's constructor filled these parts with fakes. They have to be replaced before make(),
    // which hands the parts to the registry.
    rig.parts.volume = volume;
    rig.parts.attachPlaceholder = nullptr;
    // The fixture keeps its own pointer to the watcher so that TearDown can stop it.
    rig.parts.watchers.keys = [this] {
      watcher = DeviceWatcher::create(0.5, std::make_unique<FakeKeys::Source>(keys), rig.clock);
      return watcher;
    };
    rig.parts.watchers.sleep = [address = bus.address()](std::function<void()> onWillSleep) {
      return std::make_shared<SleepMonitor>(std::move(onWillSleep), SleepMonitor::Options{address, nullptr});
    };
    rig.parts.watchers.volumes = [](std::function<void(const std::string&)> onUnmount) {
      return std::make_shared<VolumeWatcher>(std::move(onUnmount));
    };
  }

  void TearDown() override {
    // The watcher stops first so that it brings no new key events while the registry's remaining
    // work is run and the images are detached.
    if (watcher) watcher->stop();
    if (rig.registry) rig.settle();
    // Whatever happened, no image of this test stays attached.
    for (const auto& d : drives) {
      // Each drive has its own try block: a failed detach is reported, and the loop still goes on
      // to the next image.
      try {
        if (auto mp = volume->isAttached(d.layout.containerURL())) volume->detach(*mp, true);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "could not detach the test's image: " << e.what();
      }
    }
  }

  bool allUnlocked() {
    return rig.state(0).is<VaultState::Unlocked>() && rig.state(1).is<VaultState::Unlocked>();
  }
  bool allLocked() { return rig.state(0).is<VaultState::Locked>() && rig.state(1).is<VaultState::Locked>(); }
  std::string states() { return rig.state(0).description() + ", " + rig.state(1).description(); }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  PrivateBus bus;
  std::unique_ptr<FakeLogind> logind;
  std::shared_ptr<softkey::SoftKey> softKey;
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<DeviceWatcher> watcher;
  std::vector<TestDrive> drives;
  std::vector<std::string> paths;
  RegistryRig rig{dir.path()};
};

}  // namespace

TEST_F(RealRegistry, TwoDrivesOpenWithTheKeyLockForSleepAndOpenAgainWithTheirFiles) {
  rig.make()->start();
  // Both watchers must be listening before the test plugs a key or announces sleep, or the event
  // could pass unheard.
  ASSERT_TRUE(rig.runUntil([&] { return keys->watching(); }));
  ASSERT_TRUE(logind->waitForInhibitors(1));
  ASSERT_EQ(rig.registry->vaults.get().size(), 2u);

  // The key goes in; with two drives nothing unlocks by itself, and the
  // user's Unlock of each begins at once because the watcher knows the key.
  HIDDeviceInfo info;
  info.name = "Soft";
  info.registryID = 5;
  keys->plug("/dev/hidraw5", info);
  ASSERT_TRUE(rig.runUntil([&] { return rig.registry->keyAttachedNow(); }));
  rig.item(0)->unlock(false);
  rig.item(1)->unlock(false);
  ASSERT_TRUE(rig.runUntil([&] { return allUnlocked(); })) << states();
  std::vector<fs::path> mounts;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto mp = rig.state(i).mountPoint();
    ASSERT_TRUE(mp);
    // The registry's mount point is checked against the volume manager's own listing, so a state
    // that merely claims to be unlocked fails.
    const auto listed = volume->isAttached(drives[i].layout.containerURL());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->path, mp->path);
    // The stream is a temporary, closed at the end of this statement, so the test holds no open
    // file on the volume when sleep locks it.
    std::ofstream(mp->path / "note.txt") << "drive " << i << " kept under lock and key\n";
    mounts.push_back(mp->path);
  }
  EXPECT_NE(mounts[0], mounts[1]) << "two volumes of one name, attached at once, each at its own folder";

  // The machine goes to sleep: both lock, their images are gone, and only
  // then does logind's inhibitor go.
  logind->prepareForSleep(true);
  ASSERT_TRUE(rig.runUntil([&] { return allLocked() && logind->released(0); })) << states();
  for (const auto& d : drives) EXPECT_EQ(volume->isAttached(d.layout.containerURL()), std::nullopt);

  // Awake again: both open with their files.
  logind->prepareForSleep(false);
  rig.item(0)->unlock(false);
  rig.item(1)->unlock(false);
  ASSERT_TRUE(rig.runUntil([&] { return allUnlocked(); })) << states();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto mp = rig.state(i).mountPoint();
    ASSERT_TRUE(mp);
    EXPECT_EQ(readFile(mp->path / "note.txt"), "drive " + std::to_string(i) + " kept under lock and key\n");
  }

  // The welcome file lands on a real mounted volume.
  std::optional<fs::path> root;
  // A separate flag is needed because an empty root is also an answer; waiting on root alone would
  // turn a refusal into a timeout.
  bool answered = false;
  VaultReadme::writeWhenMounted(rig.item(0), rig.executor, rig.clock, [&](auto r) {
    answered = true;
    root = r;
  });
  ASSERT_TRUE(rig.runUntil([&] { return answered; }));
  ASSERT_TRUE(root);
  EXPECT_EQ(fs::file_size(*root / std::string(VaultReadme::fileName)), 1123u);

  // Quitting takes both images off the system.
  bool quit = false;
  rig.registry->lockAllForQuit([&] { quit = true; });
  ASSERT_TRUE(rig.runUntil([&] { return quit; }));
  for (const auto& d : drives) EXPECT_EQ(volume->isAttached(d.layout.containerURL()), std::nullopt);
}
