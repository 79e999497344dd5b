/*
 * Drives the static functions of DecoyVaultStore against real files in temporary folders, then
 * checks the results by reading those files back. A region of the host bundle starts at slot s:
 * the control band sits in s, and the data bands follow from s + 1. A list of band numbers serves
 * as the map, where the entry at position i lives in slot s + 1 + i. Absorbing, assembling a
 * wrapper and reabsorbing all depend on that rule, so a map returned by one call can be passed to
 * the next. Failures are checked both for the error raised and for what stays on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "SystemKit/PropertyList.hpp"
#include "TestSupport.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Store = DecoyVaultStore;

// Byte i is seed + 7 * i, cut to eight bits, so pattern(3, 1) gives 1, 8, 15. As 7 and 256 share
// no factor, the bytes repeat only after 256 steps, and data that is shifted by less than that no
// longer compares equal.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Replaces what the path held before. The stream is a temporary that closes at the end of its
// statement, so the bytes are in the file when the caller reads it back.
void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> readBytes(const fs::path& path) { return test::bytesOf(test::readText(path)); }

// The slot's file name comes from bandPath, so n is a number here and hex on disk: band 47 is the
// file 2f.
void band(const fs::path& bundle, std::int64_t n, const std::string& text = "x") {
  fs::create_directories(bundle / "bands");
  test::writeText(Store::bandPath(bundle, n), text);
}

WallTime mtimeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}


// The members are initialised in the order they are declared, so dir has to stay first: both paths
// are built from it. Neither path exists when a test starts, which lets a test begin with no
// bundle or no wrapper root.
class DecoyStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path host = dir.path() / "d.kavri/container.sparsebundle";
  fs::path root = dir.path() / "cache/.qm-mnt";
};

TEST(SparsebundleLayoutTest, BandCountsAndNames) {
  // A partly filled last band counts as a whole one: 10 bytes in bands of 4 take 4 + 4 + 2, so 3
  // bands.
  EXPECT_EQ((SparsebundleLayout{4, 10}.totalBands()), 3);
  EXPECT_EQ((SparsebundleLayout{8, 16}.totalBands()), 2);
  // A band size of zero or below gives no bands instead of a division.
  EXPECT_EQ((SparsebundleLayout{0, 16}.totalBands()), 0);
  EXPECT_EQ((SparsebundleLayout{-8, 16}.totalBands()), 0);
  EXPECT_EQ(Store::bandName(0), "0");
  EXPECT_EQ(Store::bandName(255), "ff");
  EXPECT_EQ(Store::bandName(4096), "1000");
  EXPECT_EQ(Store::bandNumber("ff"), 255);
  // Names are written in lower case but read in either case: 4E21 is 4 * 4096 + 14 * 256 + 2 * 16
  // + 1 = 20001.
  EXPECT_EQ(Store::bandNumber("4E21"), 20001);
  // Signs are refused although common number parsers take them, and seventeen f digits need 68
  // bits, more than the 64-bit band number holds.
  for (const char* notBand : {"", "x", "+a", "-1", ".4e20.tmp", "Info.plist", "fffffffffffffffff"})
    EXPECT_EQ(Store::bandNumber(notBand), std::nullopt) << notBand;
  // The limit is the byte at which slot 20000 begins: 20000 * 8388608.
  EXPECT_EQ(Store::partitionLimitEnd(20000, 8388608), 167772160000);
}

TEST_F(DecoyStore, ReadLayoutAcceptsOnlyIntegerSizes) {
  fs::create_directories(host);
  // Rewrites Info.plist from scratch, so no case below inherits keys from the one before.
  const auto info = [&](const std::string& inner) { test::writeText(host / "Info.plist", test::plistDoc(inner)); };
  info("<dict><key>band-size</key><integer>8388608</integer><key>size</key><integer>268435456000</integer></dict>");
  EXPECT_EQ(Store::readLayout(host), (SparsebundleLayout{8388608, 268435456000}));
  // The same keys must be read from the binary plist form as well as from XML.
  const auto binary = test::binaryPlist(test::plistDoc(
      "<dict><key>band-size</key><integer>4096</integer><key>size</key><integer>10000</integer></dict>"));
  writeBytes(host / "Info.plist", binary);
  EXPECT_EQ(Store::readLayout(host), (SparsebundleLayout{4096, 10000}));

  // In turn: a size given as text, a missing key, and a root that is not a dictionary.
  const std::vector<std::string> broken{
      "<dict><key>band-size</key><string>8388608</string><key>size</key><integer>1</integer></dict>",
      "<dict><key>band-size</key><integer>8388608</integer></dict>",
      "<array><integer>1</integer></array>",
  };
  for (const auto& inner : broken) {
    info(inner);
    EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readLayout(host); }), FenwardenError::headerCorrupt(false)) << inner;
  }
  test::writeText(host / "Info.plist", "not a plist");
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readLayout(host); }), FenwardenError::headerCorrupt(false));
  // A missing file must give the same error as a damaged one.
  fs::remove(host / "Info.plist");
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readLayout(host); }), FenwardenError::headerCorrupt(false));
}

TEST_F(DecoyStore, RegionStates) {
  // With 1280 data slots the region runs from the control slot 100 to slot 1380, both included.
  const std::int64_t s = 100;
  EXPECT_EQ(Store::regionState(host, s, 1280), Store::RegionState::empty);  // no bands folder
  // Slots 99 and 1381 lie just outside on either side, so an off-by-one in either bound would show
  // here.
  band(host, s - 1);
  band(host, s + 1281);
  EXPECT_EQ(Store::regionState(host, s, 1280), Store::RegionState::empty);
  // A file in a data slot with no control band belongs to the host volume itself.
  band(host, s + 1);
  EXPECT_EQ(Store::regionState(host, s, 1280), Store::RegionState::occupiedByVault);
  // The control slot decides: once it is filled, the data slot that is still taken no longer
  // matters.
  band(host, s);
  EXPECT_EQ(Store::regionState(host, s, 1280), Store::RegionState::hasDecoy);
}

TEST_F(DecoyStore, ControlBandHoldsBlockTokenAndFill) {
  // The block fills bytes 0 to 16383 and the token starts right after it, at 16384.
  const auto block = pattern(16384, 1);
  const auto token = pattern(262172, 2);
  Store::writeControlBand(host, 77, 8388608, block, token);
  const auto written = readBytes(Store::bandPath(host, 77));
  // Stops the test on a wrong size, because the comparisons below step into the bytes at fixed
  // offsets.
  ASSERT_EQ(written.size(), 8388608u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), written.begin()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), written.begin() + 16384));
  EXPECT_EQ(Store::readControlBlock(host, 77), block);
  EXPECT_EQ(Store::readEncryptedToken(host, 77, 262172), token);
  // Only band files with plain names are left behind.
  for (const auto& entry : fs::directory_iterator(host / "bands"))
    EXPECT_TRUE(Store::bandNumber(entry.path().filename().string()).has_value());

  // Longer than a band: written as it is.
  Store::writeControlBand(host, 78, 1000, block, token);
  EXPECT_EQ(fs::file_size(Store::bandPath(host, 78)), 16384u + 262172u);
}

TEST_F(DecoyStore, ShortOrMissingControlBandsDoNotOpen) {
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readControlBlock(host, 5); }), FenwardenError::unwrapFailed());
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readEncryptedToken(host, 5, 262172); }), FenwardenError::unwrapFailed());
  band(host, 5, "");
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readControlBlock(host, 5); }), FenwardenError::unwrapFailed());
  // 200000 bytes hold the whole block but leave only 183616 for the token, short of the 262172
  // asked for.
  writeBytes(Store::bandPath(host, 5), pattern(200000, 3));
  EXPECT_EQ(Store::readControlBlock(host, 5).size(), 16384u);
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::readEncryptedToken(host, 5, 262172); }), FenwardenError::unwrapFailed());
  // A short block is handed back as it is; only a missing or empty band is refused at this point.
  writeBytes(Store::bandPath(host, 5), pattern(100, 3));
  EXPECT_EQ(Store::readControlBlock(host, 5), pattern(100, 3));
}

// Gaps in the numbering are closed: bands 0, 1, 10 and 47 go to slots 20001 to 20004. The order
// must be numeric, since as text the file name 2f (47) would come before a (10).
TEST_F(DecoyStore, AbsorbMovesBandsInAscendingOrder) {
  const fs::path fresh = dir.path() / "fresh.sparsebundle";
  band(fresh, 0, "zero");
  band(fresh, 1, "one");
  band(fresh, 10, "ten");
  band(fresh, 47, "forty-seven");
  test::writeText(fresh / "bands" / "notes", "ignored");
  // Slot 20001 is where band 0 goes, so this content has to be replaced.
  band(host, 20000 + 1, "old slot content");
  EXPECT_EQ(Store::absorbBands(fresh, host, 20000, 1280), (std::vector<std::int64_t>{0, 1, 10, 47}));
  EXPECT_EQ(test::readText(host / "bands/4e21"), "zero");
  EXPECT_EQ(test::readText(host / "bands/4e22"), "one");
  EXPECT_EQ(test::readText(host / "bands/4e23"), "ten");
  EXPECT_EQ(test::readText(host / "bands/4e24"), "forty-seven");
  EXPECT_FALSE(fs::exists(fresh / "bands/0"));
  EXPECT_TRUE(fs::exists(fresh / "bands/notes"));
}

TEST_F(DecoyStore, AbsorbRefusesNoneOrTooManyAndMovesNothing) {
  const fs::path fresh = dir.path() / "fresh.sparsebundle";
  fs::create_directories(fresh / "bands");
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::absorbBands(fresh, host, 100, 1280); }), FenwardenError::unwrapFailed());
  // One band more than the 1280 slots can take.
  for (int i = 0; i < 1281; ++i) band(fresh, i);
  EXPECT_EQ(test::caught<FenwardenError>([&] { Store::absorbBands(fresh, host, 100, 1280); }), FenwardenError::unwrapFailed());
  // The count is checked before the first move, so not even the bands folder is made.
  EXPECT_FALSE(fs::exists(host / "bands"));
  // A source without a bands folder is a file system error, unlike one whose folder is empty.
  EXPECT_THROW(Store::absorbBands(dir.path() / "missing", host, 100, 1280), fs::filesystem_error);
}

TEST_F(DecoyStore, ReabsorbTakesOnlyBandsTheDecoyCreated) {
  const std::int64_t s = 50;
  const fs::path wrapper = root / "W.sparsebundle";
  band(wrapper, 0xb, "new band");
  band(wrapper, 0xa, "already known");
  band(host, 999, "a host band");
  // Band c is missing from the map just like b, yet it must stay: its second link in the host is
  // what sets it apart from a band that was newly written.
  fs::create_hard_link(Store::bandPath(host, 999), wrapper / "bands/c");
  test::writeText(wrapper / "bands/readme", "not a band");

  // The three known bands own slots 51 to 53, so band 11 is added at position 3 and lands in slot
  // 54, which is s + 4.
  const auto result = Store::reabsorbNewBands(wrapper, host, s, {0, 1, 10}, 1280, false);
  EXPECT_EQ(result, (Store::Reabsorbed{{0, 1, 10, 11}, false}));
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 4)), "new band");
  EXPECT_FALSE(fs::exists(wrapper / "bands/b"));
  EXPECT_TRUE(fs::exists(wrapper / "bands/c"));

  // Running again with the returned map changes nothing.
  EXPECT_EQ(Store::reabsorbNewBands(wrapper, host, s, {0, 1, 10, 11}, 1280, false),
            (Store::Reabsorbed{{0, 1, 10, 11}, false}));
}

TEST_F(DecoyStore, ReabsorbOverflows) {
  const std::int64_t s = 50;
  const fs::path wrapper = root / "W.sparsebundle";
  band(wrapper, 0x2000, "new");
  // The map holds bands 0 to 1279 and so uses up all 1280 slots, leaving none for band 0x2000.
  std::vector<std::int64_t> full(1280);
  std::iota(full.begin(), full.end(), 0);
  EXPECT_EQ(Store::reabsorbNewBands(wrapper, host, s, full, 1280, false), (Store::Reabsorbed{full, true}));
  EXPECT_TRUE(fs::exists(wrapper / "bands/2000"));

  // With {7} as the map, slot s + 1 is taken and the next band would go to s + 2, which is filled
  // here. With false as the last argument that counts as overflow and the slot is kept; with true
  // it is replaced.
  band(host, s + 2, "taken by the drive");
  EXPECT_EQ(Store::reabsorbNewBands(wrapper, host, s, {7}, 1280, false), (Store::Reabsorbed{{7}, true}));
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 2)), "taken by the drive");
  EXPECT_EQ(Store::reabsorbNewBands(wrapper, host, s, {7}, 1280, true), (Store::Reabsorbed{{7, 0x2000}, false}));
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 2)), "new");
}

// A band that will not move into its slot stops the move, and the answer
// says which bands moved before it: the rest are still in the wrapper.
TEST_F(DecoyStore, ReabsorbStoppedPartwaySaysWhichBandsMoved) {
  const std::int64_t s = 50;
  const fs::path wrapper = root / "W.sparsebundle";
  band(wrapper, 0x20, "first");
  band(wrapper, 0x21, "second");
  // A folder that cannot be removed where the second band would go.
  fs::create_directories(Store::bandPath(host, s + 3) / "in the way");
  // Slot s + 2 takes the first band and s + 3 refuses the second. The map therefore gains 0x20
  // only, and the last flag reports the stop while the overflow flag stays false.
  EXPECT_EQ(Store::reabsorbNewBands(wrapper, host, s, {7}, 1280, true), (Store::Reabsorbed{{7, 0x20}, false, true}));
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 2)), "first");
  EXPECT_EQ(test::readText(wrapper / "bands/21"), "second");
}

TEST_F(DecoyStore, AssembledWrapperLinksTheHostSlots) {
  const std::int64_t s = 30;
  band(host, s + 1, "decoy band 3");
  band(host, s + 2, "decoy band 0");
  const auto token = pattern(700, 9);
  // Band 3 maps to slot 31, band 0 to slot 32 and band 5 to slot 33. Slot 33 has no file, so the
  // wrapper gets no band 5.
  const fs::path wrapper = Store::assembleWrapper(host, s, {3, 0, 5}, token, 8388608, 5000000000, root);

  EXPECT_EQ(wrapper.parent_path(), root);
  // The name is a random (version 4) UUID: the fixed 4 and the digit from 8 to B mark the version
  // and variant.
  EXPECT_TRUE(std::regex_match(wrapper.filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.sparsebundle")));
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  // Compares the files' identity, as a copy with equal content would not carry writes back to the
  // host.
  EXPECT_TRUE(fs::equivalent(wrapper / "bands/3", Store::bandPath(host, s + 1)));
  EXPECT_TRUE(fs::equivalent(wrapper / "bands/0", Store::bandPath(host, s + 2)));
  EXPECT_FALSE(fs::exists(wrapper / "bands/5"));
  EXPECT_EQ(readBytes(wrapper / "token"), token);

  const auto plist = Plist::parse(readBytes(wrapper / "Info.plist"));
  ASSERT_TRUE(plist && plist->root().isDict());
  EXPECT_EQ(plist->root()["CFBundleInfoDictionaryVersion"].string(), "6.0");
  EXPECT_EQ(plist->root()["band-size"].integer(), 8388608);
  EXPECT_EQ(plist->root()["bundle-backingstore-version"].integer(), 1);
  EXPECT_EQ(plist->root()["diskimage-bundle-type"].string(), "com.apple.diskimage.sparsebundle");
  EXPECT_EQ(plist->root()["size"].integer(), 5000000000);
  EXPECT_EQ(Store::readLayout(wrapper), (SparsebundleLayout{8388608, 5000000000}));

  // Writes through the wrapper land in the host's slot.
  std::ofstream(wrapper / "bands/3", std::ios::app) << " changed";
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 1)), "decoy band 3 changed");
  // The same input gives a new folder each time, so two wrappers cannot collide.
  EXPECT_NE(Store::assembleWrapper(host, s, {3}, token, 8388608, 5000000000, root), wrapper);
}

TEST_F(DecoyStore, WrapperRootThatIsALinkIsRefused) {
  band(host, 31, "b");
  test::TempDir elsewhere;
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(elsewhere.path(), root);
  // Nothing may be created through the link, so the folder it points to must still be empty
  // afterwards.
  EXPECT_THROW(Store::assembleWrapper(host, 30, {0}, pattern(10, 1), 4096, 40960, root), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Cleanup must neither follow the link nor remove it.
  Store::cleanupStaleWrappers(root);
  EXPECT_TRUE(fs::is_symlink(root));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(DecoyStore, DriveOnAnotherFileSystemGetsAClearError) {
  // Two folders on different file systems: /dev/shm is a tmpfs of its own.
  test::TempDir other("/dev/shm");
  struct stat a {}, b {};
  ::stat(dir.path().c_str(), &a);
  ::stat(other.path().c_str(), &b);
  // Hard links fail only across file systems, so with a single one there is nothing to provoke.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system here";
  // Slot 31 belongs to band 0 of the region at 30; without it there would be no link to make.
  band(host, 31, "b");
  try {
    Store::assembleWrapper(host, 30, {0}, pattern(10, 1), 4096, 40960, other.path() / ".qm-mnt");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::cross_device_link));
    EXPECT_NE(std::string(e.what()).find("another file system"), std::string::npos);
  }
}

TEST_F(DecoyStore, TeardownRemovesTheWrapperAndRedatesTheRegion) {
  const std::int64_t s = 40;
  for (std::int64_t i = s - 1; i <= s + 4; ++i) band(host, i);
  // The map covers slots 41 to 44, while bands 39 to 44 exist in the host.
  const fs::path wrapper = Store::assembleWrapper(host, s, {0, 1, 2, 3}, pattern(10, 1), 4096, 409600, root);
  const WallTime stamp = WallTime(std::chrono::seconds(1'600'000'000));
  const WallTime untouched = mtimeOf(Store::bandPath(host, s + 4));

  // A count of 0 redates the control slot alone.
  Store::teardown(wrapper, host, s, 0, stamp);
  EXPECT_FALSE(fs::exists(wrapper));
  EXPECT_EQ(mtimeOf(Store::bandPath(host, s)), stamp);
  EXPECT_NE(mtimeOf(Store::bandPath(host, s + 1)), stamp);

  // A count of 3 redates slots 40 to 43. Slot 44 must keep the time read before the first
  // teardown, and no wrapper is needed for this step.
  Store::teardown(std::nullopt, host, s, 3, stamp);
  for (std::int64_t i = s; i <= s + 3; ++i) EXPECT_EQ(mtimeOf(Store::bandPath(host, i)), stamp);
  EXPECT_EQ(mtimeOf(Store::bandPath(host, s + 4)), untouched);
  EXPECT_EQ(test::readText(Store::bandPath(host, s + 1)), "x");
  Store::teardown(root / "missing", host, s, 9, stamp);  // missing slots and wrapper: nothing raised
}

TEST_F(DecoyStore, NeighbourTimeIsTheLatestOutsideTheRegion) {
  band(host, 1);
  band(host, 2);
  band(host, 100);
  const WallTime older = WallTime(std::chrono::seconds(1'500'000'000));
  const WallTime newer = WallTime(std::chrono::seconds(1'600'000'000));
  // Teardown with no wrapper and a count of 0 serves here to set the time of a single band.
  Store::teardown(std::nullopt, host, 1, 0, older);
  Store::teardown(std::nullopt, host, 2, 0, newer);
  Store::teardown(std::nullopt, host, 100, 0, WallTime(std::chrono::seconds(1'700'000'000)));
  // Band 100 has the newest time but lies inside the region, so band 2 wins over band 1.
  EXPECT_EQ(Store::neighbourMTime(host, {100, 1380}), newer);
  const auto before = std::chrono::system_clock::now();
  // This region covers all three bands. With no neighbour left the answer is the current time, and
  // the second of slack allows for rounding.
  EXPECT_GE(Store::neighbourMTime(host, {0, 1380}), before - 1s);
}

TEST_F(DecoyStore, CleanupRemovesTheWholeRoot) {
  fs::create_directories(root / "A.sparsebundle/bands");
  test::writeText(root / "A.sparsebundle/token", "t");
  Store::cleanupStaleWrappers(root);
  EXPECT_FALSE(fs::exists(root));
  // The root is already gone, and a second cleanup must not raise.
  Store::cleanupStaleWrappers(root);
}

}  // namespace
}  // namespace kavri
