// The create-drive wizard to its end with the real disk-image tool, under
// root: the drive's home is a small file system of its own (a new image is
// made at its home's capacity), and the drive the wizard commits must mount
// and take files, and lock again.
#include <QApplication>
#include <QLineEdit>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "AppTestSupport.hpp"
#include "CreateWizardSupport.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/root/SmallDriveHome.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Phase = CreateVaultView::Phase;

std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "needs root";
  if (::access((fs::path(KAVRI_LIBEXEC_BUILD_DIR) / "hdiutil").c_str(), X_OK) != 0) return "the disk tools are not built";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return std::nullopt;
}

class CreateVaultViewRoot : public test::CreateWizardTest {
 protected:
  void SetUp() override {
    if (const auto why = unavailable()) GTEST_SKIP() << *why;
    CreateWizardTest::SetUp();
    drives = std::make_unique<test::SmallDriveHome>();
    ASSERT_TRUE(drives->ok());
    home = drives->fileSystem() / "Kavri";
    ToolPaths::overrideForTesting(ToolPaths::inFolder(KAVRI_LIBEXEC_BUILD_DIR));
    parts.volume = manager;
  }

  void TearDown() override {
    if (!drives) return;
    CreateWizardTest::TearDown();
    drives.reset();  // needs the tools' paths
    ToolPaths::resetForTesting();
  }

  std::unique_ptr<test::SmallDriveHome> drives;
  std::shared_ptr<HdiutilVolumeManager> manager = std::make_shared<HdiutilVolumeManager>();
};

TEST_F(CreateVaultViewRoot, TheWizardMakesARealDriveThatMountsOnceTheUserSavedThePhrase) {
  plug();
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  click(view, CreateVaultView::createTitle);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
  click(view, CreateVaultView::withoutPINTitle);
  ASSERT_TRUE(test::processUntil([&] { return view.phase() != Phase::working; }, 300000));
  ASSERT_EQ(view.phase(), Phase::recovery) << view.error().value_or("").toStdString();
  ASSERT_EQ(gridWords(view).size(), 24u);
  ASSERT_EQ(driveFolders().size(), 1u);
  const VaultLayout layout(driveFolders()[0]);
  EXPECT_TRUE(fs::exists(layout.containerURL()));
  EXPECT_EQ(HeaderStore::load(layout).header.volume.sizeMB, VaultRegistry::defaultCapacityMB(home));
  EXPECT_FALSE(manager->isAttached(layout.containerURL())) << "nothing mounts before the commit";

  view.answerField()->setText(askedWord(view));
  click(view, CreateVaultView::finishTitle);
  EXPECT_EQ(wizard->closes, 1);
  ASSERT_EQ(registry->vaults.get().size(), 1u);
  const VaultItemPtr item = registry->vaults.get()[0];
  ASSERT_TRUE(test::processUntil([&] { return item->state.get().is<VaultState::Unlocked>(); }, 300000))
      << item->state.get().description();
  const fs::path volume = *item->mountPointURL();
  std::ofstream(volume / "kept.txt") << "kept";
  EXPECT_TRUE(fs::exists(volume / "kept.txt"));

  item->lock();
  ASSERT_TRUE(test::processUntil([&] { return item->state.get().is<VaultState::Locked>(); }, 300000))
      << item->state.get().description();
  EXPECT_FALSE(manager->isAttached(layout.containerURL()));
  test::processUntil([] { return blockingWorkInFlight() == 0; }, 60000);
}

}  // namespace
}  // namespace kavri
