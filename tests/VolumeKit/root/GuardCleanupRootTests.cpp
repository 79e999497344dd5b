#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "RootSupport.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/VaultContainer.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// What a HeldChild does to take the application's single-instance lock the
// way the application does: a whole-file record lock.
auto takesAppLock(const fs::path& file) {
  return [file] {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
  };
}

class GuardCleanupRoot : public test::RealToolsTest {
 protected:
  // Two drive containers and a wrapper bundle, all attached.
  void attachThree() {
    const fs::path wrapperRoot = DecoyVaultStore::wrapperRoot();
    fs::create_directories(wrapperRoot);
    bundles = {makeDriveFolder("one"), makeDriveFolder("two"), wrapperRoot / "W.sparsebundle"};
    for (const auto& bundle : bundles) {
      createImage(bundle, 256, bundle.parent_path().filename().string());
      wrapperDevice = manager.attach(bundle, std::nullopt, passphrase, false).devNode.value_or("");
    }
    ASSERT_EQ(ourTargets().size(), 3u);
  }
  // Our images only: other images on this machine (another test's drives,
  // all attached by root as well) are none of the test's business.
  GuardCleanup::ContainerTest ownDrives() const {
    return [ours = SharedPaths::resolveSymlinks(home->home().string()) + "/"](const fs::path& p) {
      return p.string().rfind(ours, 0) == 0 && VaultContainer::isVaultContainer(p);
    };
  }
  std::vector<GuardCleanup::Target> ourTargets() const {
    const auto listing = ProcessRunner::run(ToolPaths::current().hdiutil, {"info", "-plist"});
    return GuardCleanup::detachTargets(listing.stdout, DecoyVaultStore::wrapperRoot(), ::getuid(), ownDrives());
  }
  // The clean-up's own steps, confined to this test's drives.
  GuardCleanup::Hooks ownHooks() const {
    GuardCleanup::Hooks hooks;
    hooks.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    hooks.detach = [](const GuardCleanup::Target& target) {
      DetachFallback::hdiutilDetach(target.device, true, target.mounts, DetachFallback::fallbackDelay);
    };
    hooks.isVaultContainer = ownDrives();
    return hooks;
  }
  bool isWrapper(const GuardCleanup::Target& target) const {
    return wrapperDevice.rfind(target.device + "p", 0) == 0;
  }
  std::function<bool()> shouldContinue() const {
    return [] { return !GuardCleanup::appIsRunning(GuardCleanup::appInstanceLockURL()); };
  }

  std::vector<fs::path> bundles;
  std::string wrapperDevice;  // of the last image attached: the wrapper
};

TEST_F(GuardCleanupRoot, DetachesEveryImageOfOursAndCleansUp) {
  attachThree();
  GuardCleanup::run(shouldContinue(), ownHooks());
  EXPECT_TRUE(ourTargets().empty());
  for (const auto& bundle : bundles) EXPECT_EQ(manager.isAttached(bundle), std::nullopt);
  EXPECT_FALSE(fs::exists(DecoyVaultStore::wrapperRoot()));
}

TEST_F(GuardCleanupRoot, RetriesWhatStaysAttachedAfterAPause) {
  attachThree();
  std::vector<double> slept;
  int passes = 0;
  GuardCleanup::Hooks hooks = ownHooks();
  hooks.sleep = [&](double seconds) { slept.push_back(seconds); };
  // The wrapper resists the first pass, as a busy image would.
  hooks.detach = [&](const GuardCleanup::Target& target) {
    if (isWrapper(target) && passes++ == 0) return;
    DetachFallback::hdiutilDetach(target.device, true, target.mounts, DetachFallback::fallbackDelay);
  };
  GuardCleanup::run(shouldContinue(), hooks);
  // The first back-off (a second) after the wrapper resisted, then the pause
  // before the second empty listing that ends the clean-up (three seconds),
  // each slept a quarter of a second at a time.
  EXPECT_EQ(slept, std::vector<double>(16, 0.25));
  EXPECT_TRUE(ourTargets().empty());
  EXPECT_FALSE(fs::exists(DecoyVaultStore::wrapperRoot()));
}

TEST_F(GuardCleanupRoot, StopsWhenTheApplicationRunsAgain) {
  attachThree();
  fs::create_directories(GuardCleanup::appInstanceLockURL().parent_path());
  std::optional<test::HeldChild> app;
  int slices = 0;
  GuardCleanup::Hooks hooks = ownHooks();
  hooks.sleep = [&](double) {
    if (++slices == 6) app.emplace(takesAppLock(GuardCleanup::appInstanceLockURL()));
  };
  hooks.detach = [](const GuardCleanup::Target&) {};  // nothing ever detaches
  GuardCleanup::run(shouldContinue(), hooks);
  ASSERT_TRUE(app && app->succeeded());
  EXPECT_EQ(slices, 6) << "stopped at the first question after the lock was taken";
  EXPECT_EQ(ourTargets().size(), 3u) << "the new application keeps its images";
}

}  // namespace
}  // namespace kavri
