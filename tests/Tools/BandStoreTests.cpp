/*
 * Exercises an encrypted disk kept as one file per band, checking both what callers read back and
 * what lies in the files. Most tests go through a fixture that owns the folder, key, cipher and
 * store, and can reopen the store over the same files. A randomised comparison with a byte array
 * covers general behaviour; the others pin down sparse bands, hard links, partial units, limits
 * and threads. Threads share the store but bring their own cipher and scratch buffer, because the
 * fixture's single buffer is resized by each helper call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "DiskImageCore/bundle/BandStore.hpp"
#include "DiskImageCore/bundle/XtsCipher.hpp"
#include "ToolTestSupport.hpp"

using namespace kavri;
using namespace kavri::diskimage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Small bands keep the whole disk at 1 MiB, so a test can cross band edges often and compare the
// full content.
constexpr std::int64_t kBandSize = 65536;
constexpr std::int64_t kDiskSize = 16 * kBandSize;

// Member order matters: key and unitSize are declared before cipher, which is built from the key,
// and dir comes first so that it is destroyed last, after the store that works inside it.
struct Disk {
  test::TempDir dir;
  SecureBytes key = SecureBytes::random(64);
  std::uint32_t unitSize;
  std::unique_ptr<BandStore> store;
  XtsCipher cipher;
  Bytes scratch;

  explicit Disk(std::uint32_t unit, bool readOnly = false) : unitSize(unit), cipher(key, unit) {
    std::filesystem::create_directory(bands());
    open(readOnly);
  }
  void open(bool readOnly) {
    // The old store is destroyed before the new one is built; without this line both would exist
    // over the same folder for a moment.
    store.reset();
    store = std::make_unique<BandStore>(bands(), BundleInfo{kBandSize, kDiskSize}, unitSize, readOnly, 4);
  }
  std::filesystem::path bands() const { return dir / "bands"; }
  std::filesystem::path band(int n) const { return bands() / bandName(static_cast<std::uint64_t>(n)); }

  // The result is copied into its own vector, so it stays valid when a later call resizes scratch.
  // It can be shorter than asked when the range passes the end of the disk.
  Bytes read(std::uint64_t offset, std::size_t length) {
    scratch.resize(store->scratchBytesFor(length));
    const auto data = store->read(offset, length, cipher, scratch.data());
    return Bytes(data.begin(), data.end());
  }
  // Returns the count the store accepted, which is smaller than the data when the disk ends first.
  std::size_t write(std::uint64_t offset, const Bytes& data) {
    scratch.resize(store->scratchBytesFor(data.size()));
    return store->write(offset, data.data(), data.size(), cipher, scratch.data());
  }
  void zero(std::uint64_t offset, std::uint64_t length) {
    // Zeroing carries no caller data, so the scratch size is asked for a length of 0, whatever the
    // range.
    scratch.resize(store->scratchBytesFor(0));
    store->zero(offset, length, cipher, scratch.data());
  }
};

// Multiplying by 7 alone would repeat every 256 bytes; the shifted term breaks that. With seed 0,
// byte 0 is 0 and byte 256 is 1792 + 1, which is 1 modulo 256, so data misplaced by 256 bytes is
// noticed.
Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Returns the code carried by a system_error, or 0 when the body finishes normally. Exceptions of
// other types pass through to the test.
int errnoOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

}  // namespace

class DiskImageBandStoreModel : public testing::TestWithParam<std::uint32_t> {};

// The store against a plain byte array, through writes, reads and zeroed
// ranges of every alignment, across band edges, and again after reopening.
TEST_P(DiskImageBandStoreModel, BehavesLikeAPlainDisk) {
  Disk disk(GetParam());
  Bytes model(kDiskSize, 0);
  // The fixed seed makes a failing step repeatable with the same standard library.
  std::mt19937 random(42);
  const auto pick = [&](std::uint64_t below) { return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random); };
  for (int step = 0; step < 400; ++step) {
    const auto offset = pick(kDiskSize);
    // Lengths run from 1 to 98304 bytes, one and a half bands, and are cut at the end of the disk.
    // Such a range can touch three bands: 98304 bytes from offset 65535 end at 163838, inside band
    // 2.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(1 + pick(3 * kBandSize / 2), kDiskSize - offset));
    // Two of the four values write, so about half the steps are writes, a quarter zero a range and
    // a quarter read one back.
    switch (pick(4)) {
      case 0:
      case 1: {
        const auto data = pattern(length, static_cast<std::uint8_t>(step));
        ASSERT_EQ(disk.write(offset, data), length);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        break;
      }
      case 2:
        disk.zero(offset, length);
        std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
        break;
      default:
        ASSERT_EQ(disk.read(offset, length), Bytes(model.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   model.begin() + static_cast<std::ptrdiff_t>(offset + length)))
            << "step " << step;
    }
  }
  // Syncing and reopening makes the last comparison rest on the band files, not on state held by
  // the store that wrote them.
  disk.store->sync();
  disk.open(false);
  EXPECT_EQ(disk.read(0, kDiskSize), model);
}

INSTANTIATE_TEST_SUITE_P(UnitSizes, DiskImageBandStoreModel, testing::Values(512u, 4096u));

TEST(DiskImageBandStore, NothingReachesTheBandsInTheClear) {
  Disk disk(4096);
  const std::string marker = "KAVRI-PLAINTEXT-MARKER-0123456789";
  Bytes data;
  while (data.size() < 3 * kBandSize) data.insert(data.end(), marker.begin(), marker.end());
  // Offset 1000 lies inside a unit, so the first unit is written in part and the following ones in
  // full. The data runs a little past 3 * 65536 and therefore covers bands 0 to 3.
  disk.write(1000, data);
  disk.store->sync();
  const Bytes needle(marker.begin(), marker.end());
  for (const auto& entry : std::filesystem::directory_iterator(disk.bands()))
    EXPECT_FALSE(contains(test::readAll(entry.path()), needle)) << entry.path();
}

TEST(DiskImageBandStore, BandsNeverWrittenHaveNoFileAndReadAsZeros) {
  Disk disk(4096);
  // This fills the second unit of band 3 and leaves its first unit unwritten. The reads below
  // cover both kinds of gap: a band without a file, and an unwritten unit inside an existing file.
  disk.write(3 * kBandSize + 4096, pattern(4096, 1));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk.bands())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"3"});
  EXPECT_EQ(disk.read(7 * kBandSize, 10000), Bytes(10000, 0));
  EXPECT_EQ(disk.read(3 * kBandSize, 4096), Bytes(4096, 0));
}

TEST(DiskImageBandStore, ZeroedWholeBandIsDeletedUnlessAnotherBundleLinksIt) {
  Disk disk(4096);
  disk.write(0, pattern(2 * kBandSize, 9));
  const auto elsewhere = disk.dir / "linked";
  // The extra name raises the link count of band 1 to 2, which is what sets it apart from band 0
  // when both are zeroed.
  std::filesystem::create_hard_link(disk.band(1), elsewhere);
  struct stat before {};
  ::stat(elsewhere.c_str(), &before);

  disk.zero(0, 2 * kBandSize);
  EXPECT_FALSE(std::filesystem::exists(disk.band(0)));
  // The linked band keeps its inode and is zeroed in place, so the other
  // bundle reads zeros through the same file.
  ASSERT_TRUE(std::filesystem::exists(disk.band(1)));
  struct stat after {};
  ::stat(disk.band(1).c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const auto linked = test::readAll(elsewhere);
  // The raw file holds plain zero bytes, not encrypted zeros, and the store still reads them as
  // zeros. An all-zero unit in a band thus stands for zero content and is not decrypted.
  EXPECT_TRUE(std::all_of(linked.begin(), linked.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(disk.read(0, 2 * kBandSize), Bytes(2 * kBandSize, 0));
}

TEST(DiskImageBandStore, WritesThroughAHardLinkChangeTheLinkedFileInPlace) {
  Disk disk(4096);
  disk.write(kBandSize, pattern(kBandSize, 3));
  disk.store->sync();
  const auto elsewhere = disk.dir / "host-band";
  std::filesystem::create_hard_link(disk.band(1), elsewhere);
  const auto before = test::readAll(elsewhere);
  // Rewrites the third unit of band 1. The content changes under the other name while the link
  // count stays 2, so the band was not swapped for a new file.
  disk.write(kBandSize + 8192, pattern(4096, 77));
  EXPECT_NE(test::readAll(elsewhere), before);
  EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), 2u);
}

TEST(DiskImageBandStore, PartialZeroingLeavesTheRestOfItsUnits) {
  Disk disk(4096);
  disk.write(0, pattern(3 * 4096, 5));
  // The range 100 to 8291 takes the tail of unit 0, all of unit 1 and the first 100 bytes of unit
  // 2. The two outer units must be decrypted, changed and encrypted again to keep their remaining
  // bytes.
  disk.zero(100, 4096 * 2);
  auto expected = pattern(3 * 4096, 5);
  std::fill_n(expected.begin() + 100, 4096 * 2, 0);
  EXPECT_EQ(disk.read(0, 3 * 4096), expected);
}

// Eight sectors of 512 bytes fill a 4096-byte unit exactly, so all threads rewrite the same units
// without overlapping. A read and write-back that is not serialised per unit would lose a
// neighbour's sector.
TEST(DiskImageBandStore, SmallWritesInOneUnitFromManyThreadsKeepEachOther) {
  Disk disk(4096);
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      XtsCipher cipher(disk.key, 4096);
      Bytes scratch(disk.store->scratchBytesFor(512));
      for (int round = 0; round < kRounds; ++round) {
        // Each thread owns one 512-byte sector in each of four units.
        const auto unit = static_cast<std::uint64_t>(round % 4);
        // Values start at 1, so a sector that was lost and reads as zero cannot pass for a written
        // one.
        const Bytes data(512, static_cast<std::uint8_t>(t + 1));
        disk.store->write(unit * 4096 + static_cast<std::uint64_t>(t) * 512, data.data(), data.size(), cipher, scratch.data());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto content = disk.read(0, 4 * 4096);
  for (int unit = 0; unit < 4; ++unit)
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(content[static_cast<std::size_t>(unit * 4096 + t * 512)], t + 1) << "unit " << unit << " sector " << t;
}

TEST(DiskImageBandStore, RefusesWritesPastTheEndAndOnAReadOnlyDisk) {
  Disk disk(4096);
  // A write that starts at the end fails with ENOSPC, whereas one that starts 100 bytes before it
  // stores those 100 bytes and reports the short count.
  EXPECT_EQ(errnoOf([&] { disk.write(kDiskSize, pattern(10, 1)); }), ENOSPC);
  EXPECT_EQ(disk.write(kDiskSize - 100, pattern(4096, 1)), 100u);
  EXPECT_EQ(disk.read(kDiskSize - 50, 4096).size(), 50u);
  // The same files are reopened read-only, and both ways of changing them must then fail with
  // EROFS.
  disk.open(true);
  EXPECT_EQ(errnoOf([&] { disk.write(0, pattern(10, 1)); }), EROFS);
  EXPECT_EQ(errnoOf([&] { disk.zero(0, 4096); }), EROFS);
}

// One thread rewrites a sector of a unit (read, change, write back) while
// another rewrites the whole unit with that sector unchanged: the whole-unit
// write must never be undone by a rewrite that read the unit before it.
TEST(DiskImageBandStore, SmallWriteNeverUndoesAWholeUnitWriteBesideIt) {
  Disk disk(4096);
  // Both threads write these same bytes to the first sector, so whichever write comes last, the
  // expected unit is the same.
  const Bytes sector(512, 0xA5);
  std::atomic<bool> stop{false};
  std::thread small([&] {
    XtsCipher cipher(disk.key, 4096);
    Bytes scratch(disk.store->scratchBytesFor(512));
    while (!stop) disk.store->write(0, sector.data(), sector.size(), cipher, scratch.data());
  });
  int undone = 0;
  for (int round = 1; round <= 5000 && undone == 0; ++round) {
    // The fill byte differs between consecutive rounds, so a unit restored from the round before
    // cannot look right.
    Bytes unit(4096, static_cast<std::uint8_t>(round));
    std::copy(sector.begin(), sector.end(), unit.begin());
    disk.write(0, unit);
    // Counted instead of asserted, because leaving the test here would skip stopping and joining
    // the other thread.
    if (disk.read(0, 4096) != unit) ++undone;
  }
  // Must be set before the join, since the other thread loops until it sees the flag.
  stop = true;
  small.join();
  EXPECT_EQ(undone, 0);
}
