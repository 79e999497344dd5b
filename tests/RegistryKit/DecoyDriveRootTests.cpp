// The decoy drive with the real parts: a drive of about 23 GiB nominal (sparse
// on disk) made by the disk-image tool, the software key with a PIN, the
// registry on a ManualExecutor and the mount table watched for vanishing
// volumes. Only images this test made are touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "DeviceWatch/FakeBus.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/DecoyTestSupport.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t driveMB = 23 * 1024;
const std::string keyPIN = "4321";
const std::string decoyPassword = "decoy-pass";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DecoyDriveRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!attachesImages()) GTEST_SKIP() << "attaching images needs root or the disk service";
    softkey::SoftKey::Settings settings;
    settings.pin = keyPIN;
    softKey = softkey::SoftKey::plugIn(settings);
    Policy policy;
    policy.requirePIN = true;
    policy.gracePeriodSec = 0;
    policy.lockOnSleep = true;
    // A desktop user's tools cannot shrink a mounted file system, so on that
    // route the drive is limited as a new one is, before its first unlock.
    drive.emplace(makeDrive(dir.path() / "data" / "Kavri", "4e7a2b19-5c3d-4f1e-8a9b-0c1d2e3f4a5b", "Decoy Test", policy,
                      softKey, keyPIN, volume.get(), driveMB, ::geteuid() != 0));
    ASSERT_TRUE(VaultRegistry::partitionLimitEnd(drive->header.vaultID, drive->layout.containerURL()))
        << "a drive of this size has a decoy region";
    rig.settings->setStrings("vaultPaths", {drive->layout.root.string()});

    rig.parts.volume = volume;
    rig.parts.decoy = {};
    rig.parts.attachPlaceholder = nullptr;
    rig.parts.watchers.volumes = [](std::function<void(const std::string&)> onUnmount) {
      return std::make_shared<VolumeWatcher>(std::move(onUnmount));
    };
    // As root, the real container is limited at the first unlock, as for a
    // drive made before the limit existed.
    rig.make()->start();
    rig.settle();
  }

  void TearDown() override {
    std::vector<fs::path> images = extraImages;
    if (drive) images.push_back(drive->layout.containerURL());
    if (rig.registry) {
      rig.settle();
      if (auto s = rig.registry->decoySession()) images.push_back(s->wrapper);
      // Gone before the images go: a drive seen ejected would otherwise put
      // a placeholder back after the test.
      rig.registry.reset();
      rig.executor->runAll();
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DecoyVaultStore::wrapperRoot(), ec)) images.push_back(e.path());
    for (const auto& image : images) {
      try {
        if (auto mp = volume->isAttached(image)) volume->detach(*mp, true);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "could not detach the test's image " << image << ": " << e.what();
      }
    }
  }

  std::int64_t start() {
    return *DecoyVault::bandStart(drive->header.vaultID, DecoyVaultStore::readLayout(drive->layout.containerURL()).totalBands(),
                                  DecoyVault::reservedBands);
  }
  bool unlockedReal() { return rig.state(0).is<VaultState::Unlocked>(); }
  bool lockedReal() { return rig.state(0).is<VaultState::Locked>(); }
  // The answers land in shared slots, never in the frame: an answer that
  // comes after a test gave up must not write into a returned stack frame.
  Outcome<void> setPassword(const std::string& password) {
    auto result = std::make_shared<std::optional<Outcome<void>>>();
    rig.registry->setDecoyPassword(SecureBytes::fromText(password), rig.item(0),
                                   [result](Outcome<void> r) { *result = std::move(r); });
    EXPECT_TRUE(rig.runUntil([&] { return result->has_value(); }));
    return *result ? std::move(**result)
                   : Outcome<void>::failure(std::make_exception_ptr(std::runtime_error("hung")));
  }
  void lockDecoy() {
    auto done = std::make_shared<bool>(false);
    rig.registry->lockDecoy([done] { *done = true; });
    ASSERT_TRUE(rig.runUntil([&] { return *done; }));
    ASSERT_FALSE(rig.registry->decoyMount.get());
  }
  // Types `pin` at the unlock's PIN prompt.
  void typeAtPrompt(const std::string& pin) {
    rig.ui->answerPIN(pin);
    rig.item(0)->beginUnlock(false);
  }
  void expectRegionTimesMatchNeighbours() {
    const auto bundle = drive->layout.containerURL();
    const auto s = start();
    const auto neighbour =
        DecoyVaultStore::neighbourMTime(bundle, {s, s + DecoyVault::reservedBands});
    for (std::int64_t b = s; b <= s + DecoyVault::reservedBands; ++b) {
      const auto path = DecoyVaultStore::bandPath(bundle, b);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(),
                std::chrono::duration_cast<std::chrono::seconds>(neighbour.time_since_epoch()).count())
          << "band " << b;
    }
  }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  std::shared_ptr<softkey::SoftKey> softKey;
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  std::optional<TestDrive> drive;
  std::vector<fs::path> extraImages;  // made by a test itself
  RegistryRig rig{dir.path()};
};

}  // namespace

TEST_F(DecoyDriveRoot, TheDecoyOpensInPlaceOfTheDriveKeepsItsFilesAndTheDriveStaysIntact) {
  // What other local users and the journal see of it all.
  const LogWatch log;
  CommandLineWatch commandLines;
  // Locked at start: the placeholder stands at the usual place.
  ASSERT_TRUE(rig.runUntil([&] { return rig.registry->placeholderMount().has_value(); }));
  const fs::path usual = rig.registry->placeholderMount()->path;
  EXPECT_EQ(usual.filename(), "KAVRI");

  // Provisioned at creation: the region holds a decoy nobody knows.
  rig.registry->provisionDecoy(rig.item(0), drive->header.vaultID);
  ASSERT_TRUE(rig.runUntil([&] {
    return DecoyVaultStore::regionState(drive->layout.containerURL(), start(), DecoyVault::reservedBands) ==
           DecoyVaultStore::RegionState::hasDecoy;
  }, std::chrono::seconds(300)));
  rig.settle();

  // The real drive opens with the key and its PIN, in the placeholder's place.
  typeAtPrompt(keyPIN);
  ASSERT_TRUE(rig.runUntil([&] { return unlockedReal(); })) << rig.state(0).description();
  EXPECT_FALSE(rig.registry->placeholderMount());
  const fs::path realMount = rig.state(0).mountPoint()->path;
  EXPECT_EQ(realMount, usual);
  // The first unlock limits the real container to end before the region, or
  // finds it limited already.
  ASSERT_TRUE(rig.runUntil([&] {
    return rig.settings->boolean(std::string(VaultRegistry::realPartitionLimitedKey) + drive->header.vaultID, false);
  }));
  ASSERT_TRUE(rig.runUntil([&] { return !rig.registry->partitionLimit().resizingAny(); }));
  ASSERT_TRUE(unlockedReal()) << rig.state(0).description();
  std::ofstream(realMount / "real.txt") << "the real files\n";
  const int retries = softKey->pinRetries();

  // The first decoy password opens the new, empty decoy as "KAVRI" at the
  // usual place, and the real drive closes.
  ASSERT_TRUE(setPassword(decoyPassword).ok());
  ASSERT_TRUE(rig.registry->decoyMount.get());
  EXPECT_EQ(rig.registry->decoyMount.get()->path, usual);
  ASSERT_TRUE(rig.runUntil([&] { return lockedReal(); })) << rig.state(0).description();
  EXPECT_FALSE(fs::exists(rig.registry->decoyMount.get()->path / "real.txt"));
  std::string big(20 << 20, 'd');
  std::ofstream(rig.registry->decoyMount.get()->path / "big.bin", std::ios::binary) << big;
  std::ofstream(rig.registry->decoyMount.get()->path / "decoy.txt") << "only the decoy\n";
  ::sync();

  // The key is pulled: the decoy locks.
  rig.registry->handleRemove();
  ASSERT_TRUE(rig.runUntil([&] { return !rig.registry->decoyMount.get(); }));
  rig.settle();
  EXPECT_FALSE(rig.registry->lastError.get());
  expectRegionTimesMatchNeighbours();

  // The decoy password typed at the PIN prompt opens the decoy again, with
  // its files; the key's PIN retries are untouched.
  typeAtPrompt(decoyPassword);
  ASSERT_TRUE(rig.runUntil([&] { return rig.registry->decoyMount.get().has_value(); }));
  EXPECT_EQ(rig.registry->decoyMount.get()->path, usual);
  EXPECT_EQ(readFile(rig.registry->decoyMount.get()->path / "decoy.txt"), "only the decoy\n");
  EXPECT_EQ(readFile(rig.registry->decoyMount.get()->path / "big.bin"), big);
  EXPECT_TRUE(lockedReal());
  EXPECT_EQ(softKey->pinRetries(), retries);
  lockDecoy();

  // The real drive still opens with its key, its files intact.
  typeAtPrompt(keyPIN);
  ASSERT_TRUE(rig.runUntil([&] { return unlockedReal(); })) << rig.state(0).description();
  EXPECT_EQ(readFile(rig.state(0).mountPoint()->path / "real.txt"), "the real files\n");

  // Changed: the old password opens nothing; removed: neither does the new.
  ASSERT_TRUE(setPassword("second-pass").ok());
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText(decoyPassword), drive->layout.root));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second-pass"), drive->layout.root));
  auto removed = std::make_shared<std::optional<Outcome<void>>>();
  rig.registry->removeDecoy(rig.item(0), [removed](Outcome<void> r) { *removed = std::move(r); });
  ASSERT_TRUE(rig.runUntil([&] { return removed->has_value(); }));
  EXPECT_TRUE((*removed)->ok());
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second-pass"), drive->layout.root));
  EXPECT_EQ(DecoyVaultStore::regionState(drive->layout.containerURL(), start(), DecoyVault::reservedBands),
            DecoyVaultStore::RegionState::hasDecoy);
  EXPECT_EQ(readFile(rig.state(0).mountPoint()->path / "real.txt"), "the real files\n");

  // Fault: the journal and standard error named the decoy, and the process
  // list showed the wrapper images, the decoy's served read-write and the
  // placeholder's read-only.
  for (const auto& line : log.telling()) ADD_FAILURE() << "logged: " << line;
  EXPECT_GT(commandLines.seen(), 0u);
  for (const auto& line : commandLines.telling()) ADD_FAILURE() << "a command line said: " << line;
}

// Fault: the decoy's file system could grow past what its 1280 slots hold;
// filling it then lost bands at the lock. Filled to the brim now, it says
// "no space left" and everything written reads back after a lock.
TEST_F(DecoyDriveRoot, ADecoyFilledToTheBrimKeepsAllItHolds) {
  // A full decoy is 1280 bands of 8 MiB: 10 GiB more on the disk until the
  // test's folder goes. Filling a disk that lacks the room fails whatever
  // shares it (a build beside the tests did), so this test steps aside.
  constexpr std::uint64_t needs = 14ull << 30;
  struct statvfs disk{};
  ASSERT_EQ(::statvfs(drive->layout.root.c_str(), &disk), 0);
  const std::uint64_t room = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  if (room < needs) GTEST_SKIP() << "filling a decoy needs " << (needs >> 30) << " GiB free; the disk has " << (room >> 30);
  rig.registry->markRealPartitionLimited(drive->header.vaultID);
  // A decoy is set only on a drive its key has opened.
  typeAtPrompt(keyPIN);
  ASSERT_TRUE(rig.runUntil([&] { return unlockedReal(); })) << rig.state(0).description();
  ASSERT_TRUE(setPassword(decoyPassword).ok());
  ASSERT_TRUE(rig.registry->decoyMount.get());
  const fs::path mount = rig.registry->decoyMount.get()->path;

  constexpr std::size_t chunk = 4 << 20;
  auto pattern = [](int file, std::size_t piece) {
    std::string bytes(chunk, '\0');
    for (std::size_t i = 0; i < chunk; i += 4096) {
      bytes[i] = static_cast<char>(file);
      bytes[i + 1] = static_cast<char>(piece);
    }
    return bytes;
  };
  std::vector<std::size_t> pieces;  // whole pieces written per file
  bool full = false;
  for (int file = 0; !full && file < 200; ++file) {
    const fs::path path = mount / ("fill-" + std::to_string(file) + ".bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t written = 0;
    for (std::size_t piece = 0; piece < 64; ++piece) {
      const std::string bytes = pattern(file, piece);
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n != static_cast<ssize_t>(bytes.size())) {
        full = true;
        EXPECT_TRUE(n >= 0 || errno == ENOSPC) << "a full decoy fails with no space left, not " << errno;
        break;
      }
      ++written;
    }
    if (::fsync(fd) != 0) {
      full = true;
      EXPECT_EQ(errno, ENOSPC);
      written = 0;  // what the file holds is no longer known; not checked
    }
    ::close(fd);
    pieces.push_back(written);
  }
  ASSERT_TRUE(full) << "the decoy never filled up";
  ::sync();

  lockDecoy();
  EXPECT_FALSE(rig.registry->lastError.get()) << *rig.registry->lastError.get();

  typeAtPrompt(decoyPassword);
  ASSERT_TRUE(rig.runUntil([&] { return rig.registry->decoyMount.get().has_value(); }));
  const fs::path again = rig.registry->decoyMount.get()->path;
  for (int file = 0; file < static_cast<int>(pieces.size()) - 2; ++file) {
    std::ifstream in(again / ("fill-" + std::to_string(file) + ".bin"), std::ios::binary);
    for (std::size_t piece = 0; piece < pieces[static_cast<std::size_t>(file)]; ++piece) {
      std::string bytes(chunk, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(chunk));
      ASSERT_TRUE(in && bytes == pattern(file, piece)) << "file " << file << " piece " << piece;
    }
  }
  lockDecoy();
}

// The placeholder takes away a left-over image of ours at the usual place,
// and never someone else's image there.
TEST_F(DecoyDriveRoot, OnlyOurOwnOrphanAtTheUsualPlaceIsDetached) {
  ASSERT_TRUE(rig.runUntil([&] { return rig.registry->placeholderMount().has_value(); }));
  const fs::path usual = rig.registry->placeholderMount()->path;
  auto forget = [&] {
    auto done = std::make_shared<bool>(false);
    rig.registry->forgetPlaceholder([done] { *done = true; });
    ASSERT_TRUE(rig.runUntil([&] { return *done; }));
  };
  auto ensure = [&] {
    auto done = std::make_shared<bool>(false);
    rig.registry->ensurePlaceholderAttached(rig.item(0), [done] { *done = true; });
    ASSERT_TRUE(rig.runUntil([&] { return *done; }));
  };
  forget();
  ASSERT_FALSE(rig.registry->placeholderBundle());

  // Another image named "KAVRI", not ours, holds the usual place.
  const fs::path foreign = dir.path() / "other" / "foreign.sparsebundle";
  fs::create_directories(foreign.parent_path());
  const auto pass = SecureBytes::fromText("foreign-pass");
  extraImages.push_back(foreign);
  volume->create(foreign, 256, "KAVRI", pass);
  const auto foreignMount = volume->attach(foreign, std::nullopt, pass, false);
  EXPECT_EQ(foreignMount.path, usual);
  ensure();
  EXPECT_TRUE(volume->isAttached(foreign)) << "someone else's image stays";
  ASSERT_TRUE(rig.registry->placeholderMount());
  EXPECT_NE(rig.registry->placeholderMount()->path, usual);
  forget();
  volume->detach(foreignMount, true);

  // A left-over image of our own wrapper folder there is taken away.
  const fs::path orphan = DecoyVaultStore::wrapperRoot() / "0D1E2F30-4152-4637-8899-AABBCCDDEEFF.sparsebundle";
  extraImages.push_back(orphan);
  volume->create(orphan, 256, "KAVRI", pass);
  const auto orphanMount = volume->attach(orphan, std::nullopt, pass, true);
  EXPECT_EQ(orphanMount.path, usual);
  ensure();
  EXPECT_FALSE(volume->isAttached(orphan));
  ASSERT_TRUE(rig.registry->placeholderMount());
  EXPECT_EQ(rig.registry->placeholderMount()->path, usual);
}
