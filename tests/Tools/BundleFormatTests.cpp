/*
 * Checks how a sparse disk image bundle is described and laid out: its Info.plist, the names of
 * its band files and the partition table of the image inside. One test encodes a BundleInfo,
 * parses the XML with the general property list reader and then decodes it again, so the written
 * keys and the reader are held to the same format. Two others feed hand-written XML to
 * decodeInfoPlist and expect a DiskImageError of kind invalidImage, the second also looking for
 * the reason in its text. The remaining tests compare bandName and containerTable with values
 * worked out by hand. The tests share no state and touch no disk.
 */
#include <gtest/gtest.h>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/bundle/ContainerTable.hpp"
#include "DiskImageCore/attach/CreateImage.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "SystemKit/PropertyList.hpp"

using namespace kavri::diskimage;
using kavri::Plist;

namespace {
// The span borrows the string's memory, so the string must outlive it. A temporary passed in the
// middle of a call, as in decodeInfoPlist(bytes(plist(...))), lives until that whole expression
// ends, which is long enough; a span kept in a variable from such a temporary would dangle.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

TEST(DiskImageBundleFormat, InfoPlistCarriesTheKeysOfTheFormatAndReadsBack) {
  const BundleInfo info{8388608, 268435456000};
  const auto xml = encodeInfoPlist(info);
  const auto plist = Plist::parse(xml);
  ASSERT_TRUE(plist);
  const auto root = plist->root();
  EXPECT_EQ(root["CFBundleInfoDictionaryVersion"].string(), "6.0");
  EXPECT_EQ(root["band-size"].unsignedInteger(), 8388608u);
  EXPECT_EQ(root["bundle-backingstore-version"].unsignedInteger(), 1u);
  EXPECT_EQ(root["diskimage-bundle-type"].string(), "com.apple.diskimage.sparsebundle");
  EXPECT_EQ(root["size"].unsignedInteger(), 268435456000u);
  EXPECT_EQ(decodeInfoPlist(bytes(xml)), info);
  // 268435456000 / 8388608 is exactly 32000, so the image ends on a band boundary and no partial
  // band is involved.
  EXPECT_EQ(info.bandCount(), 32000);
}

TEST(DiskImageBundleFormat, UnusableInfoPlistsAreInvalidImages) {
  const auto dict = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  // In order: no XML at all, a root that is an array, a band-size of the wrong type, a missing
  // size, a zero band-size, and then a band-size and a size of 1000 bytes, which is less than one
  // 4096-byte block.
  const std::string cases[] = {
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      dict("<key>band-size</key><string>8388608</string><key>size</key><integer>1073741824</integer>"),
      dict("<key>band-size</key><integer>8388608</integer>"),
      dict("<key>band-size</key><integer>0</integer><key>size</key><integer>1073741824</integer>"),
      dict("<key>band-size</key><integer>1000</integer><key>size</key><integer>1073741824</integer>"),
      dict("<key>band-size</key><integer>8388608</integer><key>size</key><integer>1000</integer>"),
  };
  for (const auto& text : cases) {
    try {
      decodeInfoPlist(bytes(text));
      // Reached only when nothing was thrown. An exception of another type passes the catch below
      // and fails the test as well, so the loop proves the type and the kind of the refusal.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DiskImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::invalidImage) << text;
    }
  }
}

TEST(DiskImageBundleFormat, ImpossibleSizesAndBandSizesAreRefusedSayingWhy) {
  const auto plist = [](std::uint64_t bandSize, std::uint64_t size) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>band-size</key><integer>" +
           std::to_string(bandSize) + "</integer><key>size</key><integer>" + std::to_string(size) +
           "</integer></dict></plist>";
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const struct {
    std::uint64_t bandSize, size;
    const char* said;
  } cases[] = {
      {8 * MiB, 4096, "impossible size of 4096 bytes"},                      // no room for a partition table
      {8 * MiB, 64 * MiB, "impossible size"},                                // below what the file system needs
      {8 * MiB, std::uint64_t{1} << 61, "impossible size"},                  // no disk is that large
      {8 * MiB, (std::uint64_t{1} << 62) + 4096, "impossible size"},         // would overflow offsets
      {4096, 1024 * MiB, "impossible band-size of 4096 bytes"},              // a file per block
      {std::uint64_t{1} << 31, 4096 * MiB, "impossible band-size"},          // one band file of gigabytes
      {256 * MiB, 128 * MiB, "impossible band-size"},                        // a band past the whole disk
      {8 * MiB + 1, 1024 * MiB, "not a whole number of 4096-byte blocks"},
  };
  for (const auto& entry : cases) {
    try {
      decodeInfoPlist(bytes(plist(entry.bandSize, entry.size)));
      ADD_FAILURE() << "accepted band-size " << entry.bandSize << " size " << entry.size;
    } catch (const DiskImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::invalidImage);
      // Only a part of the message is looked for, so the wording around the reason may change
      // without breaking these cases.
      EXPECT_NE(std::string(error.what()).find(entry.said), std::string::npos) << error.what();
    }
  }
  // The edges themselves are bundles.
  EXPECT_EQ(decodeInfoPlist(bytes(plist(MiB, 128 * MiB))), (BundleInfo{std::int64_t(MiB), std::int64_t(128 * MiB)}));
  // The largest values accepted here are 1024 MiB for a band and 2^50 bytes for the image. The
  // refused neighbours above are 2^31 for a band and 2^61 for the image.
  EXPECT_EQ(decodeInfoPlist(bytes(plist(1024 * MiB, std::uint64_t{1} << 50))),
            (BundleInfo{std::int64_t(1024 * MiB), std::int64_t{1} << 50}));
}

TEST(DiskImageBundleFormat, BandsAreNamedInLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(bandName(0), "0");
  EXPECT_EQ(bandName(255), "ff");
  EXPECT_EQ(bandName(4096), "1000");
  // 31999 is the last band of the 32000-band image above, as bands count from 0: 7 * 4096 + 12 *
  // 256 + 255 = 31999, hence 7cff.
  EXPECT_EQ(bandName(31999), "7cff");
}

TEST(DiskImageBundleFormat, PartitionTableLeavesTheFirstAndLastMiBToTheTable) {
  // 1 GiB in 4096-byte sectors: 256 sectors of table up front, the
  // partition up to 1 MiB before the end.
  const auto table = containerTable(1073741824, gpt::Guid{}, gpt::Guid{});
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].firstSector, 256u);
  // 1 GiB is 262144 sectors of 4096 bytes. Taking 256 off each end leaves 261632; the + 1 is
  // needed because lastSector belongs to the partition.
  EXPECT_EQ(table.partitions[0].lastSector - table.partitions[0].firstSector + 1, 261632u);
}
