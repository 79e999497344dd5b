// A new drive that requires a PIN ends its file system before its decoy
// region from the moment it is made, before the user could write a byte to
// it: made through the registry with the real disk tools, as root and (its
// user-route entry) as a desktop user whose tools take the disk service's
// route, and measured without ever mounting it.
#include <gtest/gtest.h>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VaultKit/TestSupport.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class NewDriveLimit : public DriveChangeTest {
 protected:
  void SetUp() override {
    if (!attachesImages()) GTEST_SKIP() << "attaching images needs root or the disk service";
    DriveChangeTest::SetUp();
    ToolPaths::overrideForTesting(ToolPaths::inFolder(KAVRI_LIBEXEC_BUILD_DIR));
    rig.parts.volume = manager;
    // The registry's own limit and its own decoy region.
    rig.parts.drives.partitionLimitEnd = {};
    rig.parts.drives.limitNewImage = {};
  }

  void TearDown() override {
    if (!manager) return;
    for (const auto& entry : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
      if (entry.path().extension() != ".sparsebundle") continue;
      if (auto mount = manager->isAttached(entry.path())) manager->detach(*mount, true);
    }
    ToolPaths::resetForTesting();
  }

  // Where the image's container ends, seen through an attach that mounts
  // nothing, so the drive is never opened.
  std::optional<std::int64_t> containerEnd(const fs::path& bundle, const SecureBytes& passphrase) {
    const auto& tools = ToolPaths::current();
    const auto attached = ProcessRunner::run(
        tools.hdiutil, {"attach", "-stdinpass", "-plist", "-nomount", "-noverify", bundle.string()}, passphrase);
    const auto devices = attached.exitCode == 0 ? ContainerLimit::parseNomountAttach(attached.stdout) : std::nullopt;
    if (!devices) {
      ADD_FAILURE() << "not attached: " << attached.stderrString();
      return std::nullopt;
    }
    std::optional<std::int64_t> end;
    try {
      end = ContainerLimit::extent(devices->second).end();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not measured: " << e.what();
    }
    ProcessRunner::run(tools.hdiutil, {"detach", bundle.string(), "-force"});
    return end;
  }

  fs::path home = dir.path() / "Drives";
  std::shared_ptr<HdiutilVolumeManager> manager = std::make_shared<HdiutilVolumeManager>();
};

}  // namespace

TEST_F(NewDriveLimit, ANewDriveEndsBeforeItsDecoyRegionBeforeItIsEverUnlocked) {
  slot->insert(plugKey("1234"));
  startEmpty();
  fs::create_directories(home);
  rig.ui->answerPIN("1234");
  Answer<VaultRegistry::CreatedVault> created;
  rig.registry->createVault(true, home, {}, created.callback());
  waitForTools([&] { return created.outcome.has_value() && blockingWorkInFlight() == 0 && rig.executor->pending() == 0; });
  ASSERT_TRUE(created.outcome);
  ASSERT_TRUE(created.outcome->ok()) << UserFacingMessage::text(created.outcome->error());

  ASSERT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  const VaultLayout layout(fs::directory_iterator(home)->path());
  const Header header = HeaderStore::load(layout).header;
  EXPECT_TRUE(rig.settings->boolean("realPartitionLimited." + header.vaultID, false))
      << "the limit held at creation, not left for the first unlock";
  const auto limitEnd = VaultRegistry::partitionLimitEnd(header.vaultID, layout.containerURL());
  ASSERT_TRUE(limitEnd);

  const SecureBytes vmk = VaultCrypto::unwrapVMKWithRecovery(*header.recoveryUnlocker(),
                                                             BIP39::entropy(created.outcome->value().words), header.vaultID);
  const auto end = containerEnd(layout.containerURL(), KeyHierarchy::passphrase(vmk));
  ASSERT_TRUE(end);
  EXPECT_LE(*end, *limitEnd);
  EXPECT_EQ(manager->isAttached(layout.containerURL()), std::nullopt) << "nothing was left attached or mounted";
  rig.registry->discardPendingCreate(created.outcome->value().token);
  waitForTools([&] { return blockingWorkInFlight() == 0 && rig.executor->pending() == 0; });
}
