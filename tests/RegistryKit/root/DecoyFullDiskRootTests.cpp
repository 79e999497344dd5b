// The decoy drive on a disk that is nearly full: the drive folder and the
// temporary folder on one small file system of their own (root: it is
// mounted for the test).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/DecoyTestSupport.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class DecoyOnAFullDisk : public DecoyTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0700"), 0);
    mounted = true;
    DecoyTest::SetUp();
    startWithPINDrive();
    rig.registry->markRealPartitionLimited(rig.item(0)->id);
  }
  void TearDown() override {
    if (!mounted) return;
    DecoyTest::TearDown();
    ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Fills the file system up to `left` free bytes.
  void fillUpTo(std::int64_t left) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &space), 0);
    const std::int64_t free = static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
    ASSERT_GT(free, left);
    std::ofstream out(filler(), std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    for (std::int64_t written = 0; written < free - left; written += static_cast<std::int64_t>(chunk.size()))
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(chunk.size(), free - left - written)));
  }
  fs::path filler() { return dir.path() / "filler"; }
  std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool mounted = false;
};

}  // namespace

// Fault: the lock moved the decoy's new band into its slot, then could not
// reseal the control block on the full disk, dropped that failure and tore
// the wrapper down: the band was no longer listed and its content gone.
TEST_F(DecoyOnAFullDisk, ALockThatCannotRecordTheNewBandsKeepsTheDecoyAsItIs) {
  const LogWatch log;
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoyMount.get());
  const auto wrapper = rig.registry->decoySession()->wrapper;
  // A band the decoy image made while it was open.
  const std::string written(1 << 20, 'd');
  std::ofstream(DecoyVaultStore::bandPath(wrapper, 64), std::ios::binary) << written;
  fillUpTo(1 << 20);

  rig.registry->lockDecoy({});
  rig.settle();
  EXPECT_EQ(rig.registry->lastError.get(), std::optional<std::string>(VaultRegistry::decoyDiskFullText));
  EXPECT_TRUE(rig.registry->decoyMount.get()) << "the decoy stays open";
  EXPECT_EQ(contentOf(DecoyVaultStore::bandPath(wrapper, 64)), written);

  // With room again, the lock records the band and it opens with the decoy.
  fs::remove(filler());
  rig.registry->lastError.set(std::nullopt);
  rig.registry->lockDecoy({});
  rig.settle();
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_EQ(rig.registry->lastError.get(), std::nullopt);
  ASSERT_TRUE(tryDecoy("decoy-pass"));
  const auto reopened = rig.registry->decoySession()->wrapper;
  EXPECT_EQ(contentOf(DecoyVaultStore::bandPath(reopened, 64)), written);
  rig.registry->lockDecoy({});
  rig.settle();
  // Nor did the journal learn of the decoy or of the lock it refused.
  for (const auto& line : log.telling()) ADD_FAILURE() << "logged: " << line;
}

// Fault: provisioning moved the new decoy's bands into the region and then
// failed to write the control band on the full disk; the region, holding
// bands and no control band, read as the real drive's for good.
TEST_F(DecoyOnAFullDisk, AFailedProvisioningLeavesTheRegionEmptyForTheNextAttempt) {
  const auto start = DecoyVault::bandStart(rig.item(0)->id, drive23G / bandSize8M, DecoyVault::reservedBands);
  ASSERT_TRUE(start);
  const fs::path bundle = rig.item(0)->layout.root / "container.sparsebundle";
  fillUpTo(1 << 20);
  const LogWatch log;
  rig.registry->provisionDecoy(rig.item(0), rig.item(0)->id);
  rig.settle();
  for (const auto& line : log.telling()) ADD_FAILURE() << "logged: " << line;
  EXPECT_EQ(DecoyVaultStore::regionState(bundle, *start, DecoyVault::reservedBands),
            DecoyVaultStore::RegionState::empty);

  fs::remove(filler());
  rig.registry->provisionDecoy(rig.item(0), rig.item(0)->id);
  rig.settle();
  EXPECT_EQ(DecoyVaultStore::regionState(bundle, *start, DecoyVault::reservedBands),
            DecoyVaultStore::RegionState::hasDecoy);
}
