// The property lists the volume layer parses: key names and value kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DiskImageCore/listing/ImageListing.hpp"
#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/PropertyList.hpp"

using namespace kavri::diskimage;
using kavri::Plist;

namespace {

// The fixture is one image with a single partition, starting at 1 MiB and 1022 MiB long, mounted
// at one folder. The loop index 3 and the name loop3p1 have to agree, because the tests expect
// /dev/loop3 and /dev/loop3p1 side by side. The expected values below repeat these literals, so a
// change here must be made there too.
LiveAttachment mountedImage() {
  LiveAttachment attachment;
  attachment.record.imagePath = "/d/x.kavri/container.sparsebundle";
  attachment.record.helperPid = 4242;
  attachment.record.ownerUid = 501;
  attachment.loopIndex = 3;
  attachment.partitions.push_back({PartitionInfo{1, "loop3p1", 1048576, 1071644672}, {"/run/media/u/KAVRI"}});
  return attachment;
}

// The decoders take bytes while the listing functions return text, so this copies the text
// unchanged.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(DiskImageListing, InfoNamesEachImageWithItsHelperOwnerAndEntities) {
  const auto plist = Plist::parse(infoPlist({mountedImage()}));
  ASSERT_TRUE(plist);
  // ASSERT is used wherever a later line dereferences the result, so that a missing array ends the
  // test instead of crashing it.
  const auto images = plist->root()["images"].asArray();
  ASSERT_TRUE(images);
  ASSERT_EQ(images->count(), 1u);
  const auto image = images->item(0);
  EXPECT_EQ(image["image-path"].string(), "/d/x.kavri/container.sparsebundle");
  EXPECT_EQ(image["hdid-pid"].unsignedInteger(), 4242u);
  EXPECT_EQ(image["owner-uid"].unsignedInteger(), 501u);
  EXPECT_EQ(image["diskimages2"].boolean(), false);
  const auto entities = image["system-entities"].asArray();
  ASSERT_TRUE(entities);
  // One partition gives two entities: the whole loop device comes first, then the partition.
  ASSERT_EQ(entities->count(), 2u);
  EXPECT_EQ(entities->item(0)["dev-entry"].string(), "/dev/loop3");
  EXPECT_EQ(entities->item(0)["content-hint"].string(), "GUID_partition_scheme");
  // A device that is not mounted itself lacks the key altogether, rather than holding an empty
  // string.
  EXPECT_FALSE(entities->item(0)["mount-point"].exists());
  EXPECT_EQ(entities->item(1)["dev-entry"].string(), "/dev/loop3p1");
  EXPECT_EQ(entities->item(1)["content-hint"].string(), "EF57347C-0000-11AA-AA11-00306543ECAC");
  EXPECT_EQ(entities->item(1)["mount-point"].string(), "/run/media/u/KAVRI");
}

// The attach listing holds system-entities at its root, where the info listing nests them under
// each image. Clearing the mount points takes away only the mount-point key: the partition is
// still listed, with its hint.
TEST(DiskImageListing, AttachOutputOfAnUnmountedImageHasNoMountPoint) {
  auto attachment = mountedImage();
  attachment.partitions[0].mountPoints.clear();
  const auto plist = Plist::parse(attachPlist(attachment));
  ASSERT_TRUE(plist);
  const auto entities = plist->root()["system-entities"].asArray();
  ASSERT_TRUE(entities);
  ASSERT_EQ(entities->count(), 2u);
  EXPECT_FALSE(entities->item(1)["mount-point"].exists());
  EXPECT_EQ(entities->item(1)["content-hint"].string(), "EF57347C-0000-11AA-AA11-00306543ECAC");
  // With nothing attached the images array is still there, holding zero items.
  EXPECT_EQ(Plist::parse(infoPlist({}))->root()["images"].asArray()->count(), 0u);
}

// The callers read the listings through the one decoder; what the tool
// printed comes back whole, value for value.
TEST(DiskImageListing, TheCallersDecoderReadsBackWhatTheToolPrints) {
  namespace listing = kavri::ToolListing;
  const auto info = listing::decodeInfo(bytes(infoPlist({mountedImage()})));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->images.size(), 1u);
  const auto& image = info->images[0];
  EXPECT_EQ(image.imagePath, "/d/x.kavri/container.sparsebundle");
  EXPECT_EQ(image.helperPid, 4242);
  EXPECT_EQ(image.ownerUid, 501u);
  EXPECT_EQ(image.diskimages2, false);
  EXPECT_EQ(image.writeable, true);
  // Trouble with writing is an optional value, and an image without any leaves it absent.
  EXPECT_FALSE(image.writeTrouble);
  ASSERT_TRUE(image.entities);
  ASSERT_EQ(image.entities->size(), 2u);
  EXPECT_EQ((*image.entities)[0].devEntry, "/dev/loop3");
  EXPECT_EQ((*image.entities)[0].unmappedContentHint, "GUID_partition_scheme");
  EXPECT_EQ((*image.entities)[0].potentiallyMountable, false);
  EXPECT_FALSE((*image.entities)[0].mountPoint);
  EXPECT_EQ((*image.entities)[1].contentHint, "EF57347C-0000-11AA-AA11-00306543ECAC");
  EXPECT_EQ((*image.entities)[1].potentiallyMountable, true);
  EXPECT_EQ((*image.entities)[1].mountPoint, "/run/media/u/KAVRI");

  // Both values are tried, so a listing that ignored the flag would fail one of the rounds. The
  // entities must come out the same either way, with the mounted partition last.
  for (const bool hidden : {false, true}) {
    const auto attach = listing::decodeAttach(bytes(attachPlist(mountedImage(), hidden)));
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->latestChangesHidden, hidden);
    ASSERT_TRUE(attach->entities);
    EXPECT_EQ(attach->entities->size(), 2u);
    EXPECT_EQ(attach->entities->back().mountPoint, "/run/media/u/KAVRI");
  }
  EXPECT_EQ(listing::decodeInfo(bytes(infoPlist({})))->images.size(), 0u);
}
