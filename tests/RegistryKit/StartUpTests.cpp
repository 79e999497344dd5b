// Start-up: reconciliation with images left attached by an earlier run, the
// placeholder's drive, and the key watcher's wiring.
#include <gtest/gtest.h>

#include <thread>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "DeviceWatch/FakeKeys.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

class StartUp : public RegistryTest {};

const MountPoint leftOver{"/media/test/left-over", std::nullopt};

}  // namespace

TEST_F(StartUp, AnImageLeftAttachedIsAdoptedWithTheKeyAndTheLockedDriveGetsThePlaceholder) {
  addDrive("First");
  addDrive("Second");
  rig.volumes->setAttached(drives[0].layout.containerURL(), leftOver);
  std::vector<std::string> logged;
  Log::setSinkForTesting([&](std::string_view category, std::string_view line) {
    if (category == "placeholder") logged.emplace_back(line);
  });
  startRegistry();
  Log::setSinkForTesting({});

  EXPECT_EQ(rig.state(0), VaultState(VaultState::Unlocked{leftOver}));
  EXPECT_EQ(rig.state(1), VaultState(VaultState::Locked{}));
  EXPECT_FALSE(rig.ui->saw("waitTouch First")) << "no touch is asked for";
  EXPECT_TRUE(rig.ui->notices().empty());
  EXPECT_EQ(rig.placeholderAsks, std::vector<std::string>{drives[1].header.vaultID});
  EXPECT_EQ(rig.registry->placeholderMount(), MountPoint({"/media/test/placeholder", std::nullopt}));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "reconcileAll: 2 vault(s), 1 locked");
  EXPECT_TRUE(rig.ui->lines().end() == std::find(rig.ui->lines().begin(), rig.ui->lines().end(), "open /media/test/left-over"))
      << "a drive found unlocked opens nothing";
}

TEST_F(StartUp, WithoutTheKeyALeftOverImageIsDetachedAndTheLockedDriveGetsThePlaceholder) {
  addDrive("First");
  addDrive("Second");
  key->unplug();
  rig.volumes->setAttached(drives[0].layout.containerURL(), leftOver);
  startRegistry();

  EXPECT_EQ(rig.state(0), VaultState(VaultState::Locked{}));
  EXPECT_EQ(rig.state(1), VaultState(VaultState::Locked{}));
  EXPECT_FALSE(rig.volumes->attached(drives[0].layout.containerURL()));
  // Whether the first was still being detached when the locked drives were
  // counted depends on the detach's speed; either way one drive gets the
  // placeholder and the other finds it taken.
  EXPECT_EQ(rig.placeholderAsks.size(), 1u);
  EXPECT_TRUE(rig.registry->placeholderMount());
}

TEST_F(StartUp, TwoLockedDrivesThePlaceholderGoesToTheFirst) {
  addDrive("First");
  addDrive("Second");
  startRegistry();
  EXPECT_EQ(rig.placeholderAsks, std::vector<std::string>{drives[0].header.vaultID});
}

TEST_F(StartUp, NoDrivesStoredStillStartsTheWatchers) {
  bool watcherMade = false;
  rig.parts.watchers.keys = [&] {
    watcherMade = true;
    return std::shared_ptr<DeviceWatcher>();
  };
  bool reconciled = false;
  rig.make()->start([&] { reconciled = true; });
  EXPECT_FALSE(watcherMade) << "the watchers wait for reconciliation";
  rig.settle();
  EXPECT_TRUE(reconciled);
  EXPECT_TRUE(watcherMade);
  EXPECT_TRUE(rig.placeholderAsks.empty());
}

// The watch task closes the prompt and cancels key operations on its own
// thread before the removal is handled on the main executor.
TEST_F(StartUp, AKeyRemovalDismissesThePromptBeforeTheMainThreadHandlesIt) {
  addDrive("Only");
  auto keys = std::make_shared<FakeKeys>();
  HIDDeviceInfo info;
  info.name = "Soft";
  info.registryID = 9;
  keys->presentAtStart("/dev/hidraw9", info);
  std::shared_ptr<DeviceWatcher> watcher;
  rig.parts.watchers.keys = [&] {
    watcher = DeviceWatcher::create(0.5, std::make_unique<FakeKeys::Source>(keys), rig.clock);
    return watcher;
  };
  startRegistry();
  ASSERT_TRUE(watcher);
  // The insertion of the key present at start arrives as an event: the one
  // drive is unlocked by it.
  auto runUntil = [&](std::function<bool()> done) { return rig.runUntil(done); };
  ASSERT_TRUE(runUntil([&] { return rig.state(0).is<VaultState::Unlocked>(); })) << rig.state(0).description();
  EXPECT_TRUE(rig.registry->keyAttachedNow());
  rig.ui->take();

  keys->pull("/dev/hidraw9");
  // The dismissal comes from the watch thread, before the main executor ran.
  ASSERT_TRUE(runUntil([&] { return rig.ui->saw("dismiss") || rig.executor->pending() > 0; }));
  ASSERT_TRUE(runUntil([&] { return rig.state(0).is<VaultState::Locked>(); })) << rig.state(0).description();
  const auto lines = rig.ui->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "dismiss");
  EXPECT_FALSE(rig.registry->keyAttachedNow());
  watcher->stop();
}
