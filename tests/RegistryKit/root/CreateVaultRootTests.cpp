// Drive creation end to end with the real disk tools and the software key,
// under root: the drive's home is a small file system of its own (so the
// image made at the home's capacity stays small), the keychain copy goes to
// a private Secret Service (with-keyring.sh), and the new drive must open
// with its key and with its recovery phrase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"
#include "RegistryKit/root/SmallDriveHome.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "needs root";
  if (::access((fs::path(KAVRI_LIBEXEC_BUILD_DIR) / "hdiutil").c_str(), X_OK) != 0) return "the disk tools are not built";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (std::getenv("KAVRI_PRIVATE_KEYRING") == nullptr) return "needs the private keyring of with-keyring.sh";
  return std::nullopt;
}

class CreateVaultRoot : public DriveChangeTest {
 protected:
  void SetUp() override {
    if (const auto why = unavailable()) GTEST_SKIP() << *why;
    DriveChangeTest::SetUp();
    // A 600 MiB file system: the new image is made at its capacity.
    drives = std::make_unique<SmallDriveHome>();
    ASSERT_TRUE(drives->ok());
    base = drives->base();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
    home = drives->fileSystem() / "Kavri";
    ToolPaths::overrideForTesting(ToolPaths::inFolder(KAVRI_LIBEXEC_BUILD_DIR));
    HeaderMirror::setEnabled(true);
    rig.parts.volume = manager;
    rig.parts.drives.limitNewImage = {};  // the real limit
    rig.parts.drives.partitionLimitEnd = [](const std::string&, const fs::path&) {
      return std::optional<std::int64_t>(448 * kMiB);
    };
  }

  void TearDown() override {
    if (!drives) return;
    HeaderMirror::setEnabled(false);
    drives.reset();  // needs the tools' paths
    ToolPaths::resetForTesting();
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void waitFor(const std::function<bool()>& done) { waitForTools(done); }
  void waitIdle() {
    waitFor([&] { return blockingWorkInFlight() == 0 && rig.executor->pending() == 0; });
  }
  VaultState waitForState(bool unlocked) {
    waitFor([&] {
      const VaultState s = rig.state(0);
      return blockingWorkInFlight() == 0 && rig.executor->pending() == 0 &&
             (unlocked ? s.is<VaultState::Unlocked>() : s.is<VaultState::Locked>());
    });
    return rig.state(0);
  }

  // A drive that requires the key's PIN, made to its end.
  std::optional<VaultRegistry::CreatedVault> create() {
    rig.ui->answerPIN("1234");
    Answer<VaultRegistry::CreatedVault> created;
    rig.registry->createVault(true, home, {}, created.callback());
    waitFor([&] { return created.outcome.has_value(); });
    waitIdle();
    if (!created.outcome || !created.outcome->ok()) {
      ADD_FAILURE() << (created.outcome ? UserFacingMessage::text(created.outcome->error()) : "no answer");
      return std::nullopt;
    }
    return created.outcome->value();
  }

  std::unique_ptr<SmallDriveHome> drives;
  fs::path base, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::shared_ptr<HdiutilVolumeManager> manager = std::make_shared<HdiutilVolumeManager>();
};

}  // namespace

TEST_F(CreateVaultRoot, ANewDriveOpensWithItsKeyAndItsPhraseAndDeletingItLeavesNothing) {
  slot->insert(plugKey("1234"));
  startEmpty();
  fs::create_directories(home);  // as the wizard's defaultVaultDirectory() does

  // --- createVault: capacity, limit, header, backup, keychain copy, phrase.
  std::mutex logMutex;
  std::vector<std::string> logged;
  Log::setSinkForTesting([&](std::string_view category, std::string_view line) {
    std::lock_guard lock(logMutex);
    logged.push_back(std::string(category) + ": " + std::string(line));
  });
  const auto created = create();
  ASSERT_TRUE(created);
  const auto words = created->words;
  ASSERT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  const VaultLayout layout(fs::directory_iterator(home)->path());
  const Header header = HeaderStore::load(layout).header;
  EXPECT_EQ(header.volume.sizeMB, VaultRegistry::defaultCapacityMB(home));
  EXPECT_LT(header.volume.sizeMB, 600);
  EXPECT_TRUE(fs::exists(layout.backupURL()));
  EXPECT_EQ(HeaderMirror::lookup(layout.root, HeaderMirror::currentService()), header);
  Log::setSinkForTesting({});
  EXPECT_TRUE(rig.settings->boolean("realPartitionLimited." + header.vaultID, false))
      << ::testing::PrintToString(logged);

  // The phrase alone opens the image, whose container ends before the limit.
  {
    const SecureBytes vmk = VaultCrypto::unwrapVMKWithRecovery(*header.recoveryUnlocker(), BIP39::entropy(words),
                                                               header.vaultID);
    const MountPoint mount = manager->attach(layout.containerURL(), std::nullopt, KeyHierarchy::passphrase(vmk), false);
    ASSERT_TRUE(mount.devNode);
    EXPECT_LE(ContainerLimit::extent(*mount.devNode).end(), 448 * kMiB);
    manager->detach(mount, false);
  }

  // --- A second creation, discarded by its own token: only its folder goes,
  // and each discarded drive's keychain copy with it.
  const auto second = create();
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(layout.root)) << "the newer creation replaced the uncommitted one";
  EXPECT_FALSE(HeaderMirror::lookup(layout.root, HeaderMirror::currentService()));
  ASSERT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  const fs::path secondRoot = fs::directory_iterator(home)->path();
  EXPECT_TRUE(HeaderMirror::lookup(secondRoot, HeaderMirror::currentService()));
  rig.registry->commitPendingCreate(created->token);
  EXPECT_TRUE(rig.registry->vaults.get().empty()) << "the first creation's token no longer commits anything";
  rig.registry->discardPendingCreate(second->token);
  waitIdle();
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(HeaderMirror::lookup(secondRoot, HeaderMirror::currentService()));

  // --- A third one, committed: it mounts, and opens with key and phrase.
  const auto third = create();
  ASSERT_TRUE(third);
  rig.registry->commitPendingCreate(third->token);
  ASSERT_EQ(rig.registry->vaults.get().size(), 1u);
  const VaultItemPtr item = rig.item(0);
  ASSERT_TRUE(waitForState(true).is<VaultState::Unlocked>()) << rig.state(0).description();
  const fs::path volume = *item->mountPointURL();
  std::ofstream(volume / "kept.txt") << "kept";
  item->lock();
  ASSERT_TRUE(waitForState(false).is<VaultState::Locked>()) << rig.state(0).description();

  rig.ui->answerPIN("1234");
  item->coordinator()->send(VaultEvent::KeyInserted{});
  ASSERT_TRUE(waitForState(true).is<VaultState::Unlocked>()) << "with the key: " << rig.state(0).description();
  item->lock();
  ASSERT_TRUE(waitForState(false).is<VaultState::Locked>());

  std::string phrase;
  for (const auto& word : third->words) phrase += (phrase.empty() ? "" : " ") + word;
  item->unlockWithRecovery(SecureBytes::fromText(phrase));
  ASSERT_TRUE(waitForState(true).is<VaultState::Unlocked>()) << "with the phrase: " << rig.state(0).description();
  {
    // Closed before the drive goes: a lock never ends the program itself, so
    // a file of the drive it holds open would keep the drive busy.
    std::ifstream in(*item->mountPointURL() / "kept.txt");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");
  }

  // --- Forget it, add it again, delete it: files and keychain copy gone.
  const VaultLayout drive = item->layout;
  rig.registry->remove(item);
  waitFor([&] { return rig.registry->vaults.get().empty(); });
  EXPECT_FALSE(manager->isAttached(drive.containerURL())) << "forgotten while mounted";
  rig.registry->addExisting(drive.root);
  waitIdle();
  ASSERT_EQ(rig.registry->vaults.get().size(), 1u);
  bool deleted = false;
  rig.registry->deleteVault(rig.item(0), [&] { deleted = true; });
  waitFor([&] { return deleted; });
  EXPECT_FALSE(rig.registry->lastError.get()) << *rig.registry->lastError.get();
  EXPECT_FALSE(fs::exists(drive.root));
  EXPECT_FALSE(HeaderMirror::lookup(drive.root, HeaderMirror::currentService()));
  EXPECT_TRUE(rig.registry->vaults.get().empty());
}
