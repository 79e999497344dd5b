/*
 * Tests how ContainerLimit measures a container, shrinks it under a byte limit and reads the
 * plists that the disk tools print. No real disk is touched: FakeTools plays diskutil and hdiutil,
 * hands out prepared answers and records the calls. Diskutil answers are tied to the number of the
 * call, so a test lays out the expected sequence in advance: three calls to measure, one to
 * resize, three to measure again. The tests for a whole image wrap that sequence in an hdiutil
 * attach and detach, and check that the detach also happens when the limit cannot be met.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FenwardenCore/ToolContract.hpp"
#include "TestSupport.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {
namespace {

using test::plistDoc;
using Failure = ContainerLimit::Failure;

// Resizing works in whole units of this size; five of them are the 5242880 bytes seen in the
// resize command.
constexpr std::int64_t kMiB = 1048576;

// Answer to the first measuring call: it only names the container, so a second call is needed to
// learn the store.
std::string deviceInfo() {
  return plistDoc("<dict><key>APFSContainerReference</key><string>loop3p1</string></dict>");
}
// Answer to the second call: the container names its physical store. Container and store share a
// name here, but this answer has no offset or size, so the third call is still made.
std::string containerInfo() {
  return plistDoc("<dict><key>APFSPhysicalStores</key><array><dict><key>APFSPhysicalStore</key>"
                  "<string>loop3p1</string></dict></array></dict>");
}
// Answer to the third call, with the two figures an extent is built from: where the store starts
// and how long it is, both in bytes.
std::string storeInfo(std::int64_t offset, std::int64_t size) {
  return plistDoc("<dict><key>PartitionMapPartitionOffset</key><integer>" + std::to_string(offset) +
                  "</integer><key>TotalSize</key><integer>" + std::to_string(size) + "</integer></dict>");
}

// Builds the plist of an attach. Each pair is (device, hint), although the hint is written first
// in the XML.
std::string attachEntities(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<dict><key>system-entities</key><array>";
  for (const auto& [dev, hint] : entries)
    xml += "<dict><key>content-hint</key><string>" + hint + "</string><key>dev-entry</key><string>" + dev +
           "</string></dict>";
  // Closes the array and the outer dict opened above; an empty list of entries still gives a
  // well-formed plist with an empty array.
  return plistDoc(xml + "</array></dict>");
}

// The hint that marks the whole disk, the first half of the pair that parseNomountAttach returns.
const std::string kGPT = "GUID_partition_scheme";
// The hint by which the container's device is recognised; without an entity that carries it,
// parsing yields no container.
const std::string kContainer = "EF57347C-0000-11AA-AA11-00306543ECAC";

// The listing of attached images: each image path with its (device, hint)
// entities.
std::string infoImages(const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& images) {
  std::string xml = "<dict><key>images</key><array>";
  for (const auto& [path, entities] : images) {
    // Opens one dict and one array per image, closed again after its entities, so that each device
    // stays under its own image path.
    xml += "<dict><key>image-path</key><string>" + path + "</string><key>system-entities</key><array>";
    for (const auto& [dev, hint] : entities)
      xml += "<dict><key>content-hint</key><string>" + hint + "</string><key>dev-entry</key><string>" + dev +
             "</string></dict>";
    xml += "</array></dict>";
  }
  return plistDoc(xml + "</array></dict>");
}

// Google Test builds a new fixture for each test, so answers and recorded calls do not carry over.
// Tests that loop over cases call tools.reset() themselves to begin again at call 1.
class ContainerLimitTest : public ::testing::Test {
 protected:
  // Answers the three information calls that measure one extent, from call
  // `first` on.
  void extentAnswers(int first, std::int64_t offset, std::int64_t size) {
    // The last argument is the number of the call that gets this answer, counted from 1. With
    // first = 5 the three answers serve calls 5, 6 and 7, which is the second measurement after a
    // resize at call 4.
    tools.respond("diskutil", deviceInfo(), "", 0, first);
    tools.respond("diskutil", containerInfo(), "", 0, first + 1);
    tools.respond("diskutil", storeInfo(offset, size), "", 0, first + 2);
  }

  test::FakeTools tools;
};

// The device leads to its container, the container to its store, and the store gives the figures;
// each answer supplies the name for the next question.
TEST_F(ContainerLimitTest, ExtentFollowsContainerToItsStore) {
  extentAnswers(1, 20480, 100 * kMiB);
  EXPECT_EQ(ContainerLimit::extent("/dev/loop3p1"), (ContainerLimit::Extent{"loop3p1", 20480, 100 * kMiB}));
  const auto calls = tools.calls("diskutil");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"info", "-plist", "/dev/loop3p1"}));
  // The second question uses the bare name from the first answer, not the path the caller passed.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"info", "-plist", "loop3p1"}));
  EXPECT_FALSE(calls[0].stdinWasPipe);
}

// A container that is its own store on the device asked about: the one
// answer holds everything, and the tool is not started three times.
TEST_F(ContainerLimitTest, OneAnswerServesWhenTheDeviceIsItsOwnContainerAndStore) {
  tools.respond("diskutil",
                plistDoc("<dict><key>DeviceIdentifier</key><string>loop3p1</string>"
                         "<key>APFSContainerReference</key><string>loop3p1</string>"
                         "<key>APFSPhysicalStores</key><array><dict><key>APFSPhysicalStore</key>"
                         "<string>loop3p1</string></dict></array>"
                         "<key>PartitionMapPartitionOffset</key><integer>1048576</integer>"
                         "<key>TotalSize</key><integer>104857600</integer></dict>"),
                "", 0, 1);
  // The caller gives a mount point here, so the match with container and store has to come from
  // the DeviceIdentifier in the answer. The figures are 1 MiB and 100 MiB.
  EXPECT_EQ(ContainerLimit::extent("/run/media/root/KAVRI"), (ContainerLimit::Extent{"loop3p1", kMiB, 100 * kMiB}));
  EXPECT_EQ(tools.calls("diskutil").size(), 1u);
}

// A plist may hold its numbers as reals. The fraction is dropped, so 20480.75 becomes 20480.
TEST_F(ContainerLimitTest, StoreFiguresMayBeAnyNumber) {
  tools.respond("diskutil", deviceInfo(), "", 0, 1);
  tools.respond("diskutil", containerInfo(), "", 0, 2);
  tools.respond("diskutil",
                plistDoc("<dict><key>PartitionMapPartitionOffset</key><real>20480.75</real>"
                         "<key>TotalSize</key><real>104857600</real></dict>"),
                "", 0, 3);
  EXPECT_EQ(ContainerLimit::extent("/dev/loop3p1"), (ContainerLimit::Extent{"loop3p1", 20480, 100 * kMiB}));
}

TEST_F(ContainerLimitTest, UnreadableAnswers) {
  // Each inner list holds the answers of one measurement in call order, and its last entry is the
  // one that cannot be used: no container, no store list, an empty one, a store that is not a
  // dict, a missing offset, an offset that is text or a boolean, and no plist at all.
  const std::vector<std::vector<std::string>> answers{
      {plistDoc("<dict/>")},
      {deviceInfo(), plistDoc("<dict/>")},
      {deviceInfo(), plistDoc("<dict><key>APFSPhysicalStores</key><array/></dict>")},
      {deviceInfo(), plistDoc("<dict><key>APFSPhysicalStores</key><array><string>x</string></array></dict>")},
      {deviceInfo(), containerInfo(), plistDoc("<dict><key>TotalSize</key><integer>5</integer></dict>")},
      {deviceInfo(), containerInfo(),
       plistDoc("<dict><key>PartitionMapPartitionOffset</key><string>0</string><key>TotalSize</key><integer>5</integer></dict>")},
      {deviceInfo(), containerInfo(),
       plistDoc("<dict><key>PartitionMapPartitionOffset</key><true/><key>TotalSize</key><integer>5</integer></dict>")},
      {"not a plist"},
  };
  for (const auto& set : answers) {
    tools.reset();
    // The index counts from 0 but calls count from 1.
    for (std::size_t i = 0; i < set.size(); ++i) tools.respond("diskutil", set[i], "", 0, static_cast<int>(i + 1));
    EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::extent("/dev/loop3p1"); }), Failure::unreadable());
  }
  tools.reset();
  // The text is a readable answer, so this failure comes from the exit status and not from
  // parsing.
  tools.respond("diskutil", deviceInfo(), "no such disk", 1);
  EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::extent("/dev/loop3p1"); }), Failure::unreadable());
  // A tool that cannot be started is a different error from a bad answer: it surfaces as
  // std::system_error and is not turned into a Failure.
  std::filesystem::remove(tools.path("diskutil"));
  EXPECT_THROW(ContainerLimit::extent("/dev/loop3p1"), std::system_error);
}

// The target is the limit minus the offset, rounded down to whole mebibytes, and less than one
// mebibyte of room is a failure. Limits of 20480, one byte short of a mebibyte more, and 100 leave
// 0, 1048575 and -20380 bytes, so all three fail.
TEST_F(ContainerLimitTest, ResizeTargetsWholeMebibytes) {
  const ContainerLimit::Extent e{"c", 20480, 100 * kMiB};
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 20480); }), Failure::limitBeforeStart());
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 20480 + kMiB - 1); }), Failure::limitBeforeStart());
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 100); }), Failure::limitBeforeStart());
  EXPECT_EQ(ContainerLimit::resizeTarget(e, 20480 + kMiB), kMiB);
  // The 123 spare bytes are dropped. Rounding up would put the end of the container past the
  // limit.
  EXPECT_EQ(ContainerLimit::resizeTarget(e, 20480 + 5 * kMiB + 123), 5 * kMiB);
}

TEST_F(ContainerLimitTest, ContainerThatFitsIsLeftAlone) {
  extentAnswers(1, 20480, 100 * kMiB);
  // The limit equals the container's end, 104878080, and that still counts as fitting: the first
  // measurement is returned and no fourth call is made.
  EXPECT_EQ(ContainerLimit::enforce("/dev/loop3p1", 20480 + 100 * kMiB).end(), 20480 + 100 * kMiB);
  EXPECT_EQ(tools.calls("diskutil").size(), 3u);
}

// Calls 1 to 3 measure, call 4 resizes and calls 5 to 7 measure again. The extent returned is the
// second measurement, so the result rests on what the tool reports afterwards and not on what was
// asked of it.
TEST_F(ContainerLimitTest, ShrinksAndMeasuresAgain) {
  extentAnswers(1, 20480, 100 * kMiB);
  tools.respond("diskutil", "resized", "", 0, 4);
  extentAnswers(5, 20480, 5 * kMiB);
  const auto after = ContainerLimit::enforce("/dev/loop3p1", 20480 + 5 * kMiB + 123);
  EXPECT_EQ(after, (ContainerLimit::Extent{"loop3p1", 20480, 5 * kMiB}));
  // Index 3 is the fourth call. The room is 5242880 + 123 bytes, rounded down, and is passed with
  // the suffix B.
  EXPECT_EQ(tools.calls("diskutil").at(3).args,
            (std::vector<std::string>{"apfs", "resizeContainer", "loop3p1", "5242880B"}));
}

TEST_F(ContainerLimitTest, ResizeFailures) {
  struct Case {
    std::string out, err;
    int code;
    // For a general failure the message is the error output followed directly by the standard
    // output, with nothing put between them: the newline in the third case comes from the error
    // text itself, and the fourth has none.
    Failure expected;
  };
  // The status alone says the data does not fit; the words are the log's.
  const std::vector<Case> cases{
      {"Error -69605: the container's data does not fit", "", ToolContract::status::noSpace, Failure::notEnoughSpace()},
      {"", "diskutil: refused", ToolContract::status::noSpace, Failure::notEnoughSpace()},
      {"more detail", "resize refused\n", 1, Failure::resizeFailed("resize refused\nmore detail")},
      {"Error -69605: quoted", "diskutil: ", 1, Failure::resizeFailed("diskutil: Error -69605: quoted")},
  };
  for (const auto& c : cases) {
    tools.reset();
    extentAnswers(1, 20480, 100 * kMiB);
    // Call 4 is the resize, since the first three measure a container that reaches well past the
    // 10 MiB limit.
    tools.respond("diskutil", c.out, c.err, c.code, 4);
    EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::enforce("/dev/loop3p1", 20480 + 10 * kMiB); }), c.expected);
  }
  // A resize that reports success is not enough: the second measurement still finds 50 MiB where
  // 10 MiB were allowed.
  tools.reset();
  extentAnswers(1, 20480, 100 * kMiB);
  tools.respond("diskutil", "", "", 0, 4);
  extentAnswers(5, 20480, 50 * kMiB);
  EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::enforce("/dev/loop3p1", 20480 + 10 * kMiB); }), Failure::stillTooLarge());
}

TEST(ContainerLimitParsing, NomountAttachNamesDiskAndContainer) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(ContainerLimit::parseNomountAttach(
                test::bytesOf(attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}))),
            (Pair{"/dev/loop3", "/dev/loop3p1"}));
  // Two disks are listed but only the second has a container, so the pair must name /dev/loop4 and
  // not the first disk found.
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf(
                attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop4", kGPT}, {"/dev/loop4p1", kContainer}}))),
            (Pair{"/dev/loop4", "/dev/loop4p1"}));
  // A disk without a container, like text that is no plist, gives an empty result and not an
  // exception.
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf(attachEntities({{"/dev/loop3", kGPT}}))), std::nullopt);
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf("junk")), std::nullopt);
}

// The limit of 1000 lies before the container's start at 20480, so enforce fails after the attach
// has succeeded. The detach must still run, or the image would stay attached after the error.
TEST_F(ContainerLimitTest, NewImageIsAlwaysDetachedAfterTheAttach) {
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}));
  extentAnswers(1, 20480, 100 * kMiB);
  const auto passphrase = SecureBytes::fromText("image secret");
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }),
            Failure::limitBeforeStart());
  const auto calls = tools.calls("hdiutil");
  // Attach and detach only: no info call is made, since no resize took place.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-nomount", "-noverify",
                                                     "/drives/c.sparsebundle"}));
  // The passphrase travels on standard input and is absent from the argument list checked above.
  EXPECT_EQ(calls[0].stdinBytes, "image secret");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"detach", "/drives/c.sparsebundle", "-force"}));
  // Its input holds its arguments only: no passphrase goes to a detach.
  EXPECT_TRUE(calls[1].argumentsOnInput);
  EXPECT_EQ(calls[1].stdinBytes, "");
}

// Two ways to have no container to work on: an attach that lists only a disk, and one that fails
// outright. Both are reported as unreadable.
TEST_F(ContainerLimitTest, NewImageWithoutDevicesIsNotDetached) {
  const auto passphrase = SecureBytes::fromText("image secret");
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}}));
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }), Failure::unreadable());
  tools.respondTo("hdiutil", "attach", "", "authentication error", 1);
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }), Failure::unreadable());
  // The log was not reset between the two attempts, so these two calls are the two attaches and
  // neither was followed by a detach.
  EXPECT_EQ(tools.calls("hdiutil").size(), 2u);
}

TEST_F(ContainerLimitTest, NewImageThatFitsIsDetachedWithoutError) {
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}));
  extentAnswers(1, 20480, 100 * kMiB);
  // The container ends at 100 MiB + 20480, well below 200 MiB, so nothing is resized, but the
  // image is still detached.
  EXPECT_NO_THROW(ContainerLimit::enforce("/drives/c.sparsebundle", SecureBytes::fromText("s"), 200 * kMiB));
  EXPECT_EQ(tools.calls("hdiutil").back().args, (std::vector<std::string>{"detach", "/drives/c.sparsebundle", "-force"}));
}

TEST(ContainerLimitParsing, InfoNamesTheContainerOfTheImageAsked) {
  // The second image has its disk and its container on the same device, so the container has to be
  // found by its hint and not by a partition-like name.
  const std::string listing = infoImages({{"/drives/a.sparsebundle", {{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}},
                                          {"/drives/b.sparsebundle", {{"/dev/loop7", kGPT}, {"/dev/loop7", kContainer}}}});
  struct Case {
    std::string listing, image;
    std::optional<std::string> container;
  };
  const std::vector<Case> cases{
      {listing, "/drives/a.sparsebundle", "/dev/loop3p1"},
      {listing, "/drives/b.sparsebundle", "/dev/loop7"},  // the disk service's loop is the container itself
      {listing, "/drives/c.sparsebundle", std::nullopt},
      {infoImages({{"/drives/a.sparsebundle", {{"/dev/loop3", kGPT}}}}), "/drives/a.sparsebundle", std::nullopt},
      {plistDoc("<dict><key>images</key><array/></dict>"), "/drives/a.sparsebundle", std::nullopt},
      {plistDoc("<dict/>"), "/drives/a.sparsebundle", std::nullopt},
      {"junk", "/drives/a.sparsebundle", std::nullopt},
  };
  // The image path selects the entry. A path that is not listed, an image without a container, an
  // empty or missing image list and unreadable text all give an empty result.
  for (const auto& c : cases)
    EXPECT_EQ(ContainerLimit::parseInfoContainer(test::bytesOf(c.listing), c.image), c.container) << c.image;
}

// Limiting a new image may set its container up on another loop (the disk
// service makes the empty file system again on a smaller one): the result is
// measured on the device the image has now, never on the one it had.
TEST_F(ContainerLimitTest, NewImageIsMeasuredWhereItIsAfterTheResize) {
  const std::string bundle = "/drives/c.sparsebundle";
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3", kContainer}}));
  // After the resize the image is listed on /dev/loop4, while the attach had reported /dev/loop3.
  tools.respondTo("hdiutil", "info", infoImages({{bundle, {{"/dev/loop4", kGPT}, {"/dev/loop4", kContainer}}}}));
  extentAnswers(1, 20480, 100 * kMiB);
  tools.respond("diskutil", "resized", "", 0, 4);
  extentAnswers(5, 20480, 5 * kMiB);
  EXPECT_NO_THROW(ContainerLimit::enforce(bundle, SecureBytes::fromText("s"), 20480 + 5 * kMiB + 123));
  const auto diskutil = tools.calls("diskutil");
  ASSERT_EQ(diskutil.size(), 7u);
  // Index 4 is the first call after the resize, and it has to ask about the new device. The fake
  // answers by call number alone, so only this check would notice a question about the old one.
  EXPECT_EQ(diskutil[4].args, (std::vector<std::string>{"info", "-plist", "/dev/loop4"}));
  EXPECT_EQ(tools.calls("hdiutil").back().args, (std::vector<std::string>{"detach", bundle, "-force"}));

  // Still too large where it is now, or no longer listed: a failure, and
  // the image is detached all the same.
  struct Case {
    std::string listing;
    // The size that the measurement after the resize would report, whether or not the case gets
    // that far.
    std::int64_t sizeAfter;
    Failure expected;
  };
  // The limit leaves room for 10 MiB. The first case finds 50 MiB on the new device. In the second
  // the size of 5 MiB would fit, so the failure can only come from the listing, which names
  // another image.
  const std::vector<Case> cases{
      {infoImages({{bundle, {{"/dev/loop4", kGPT}, {"/dev/loop4", kContainer}}}}), 50 * kMiB, Failure::stillTooLarge()},
      {infoImages({{"/drives/other.sparsebundle", {{"/dev/loop4", kContainer}}}}), 5 * kMiB, Failure::unreadable()},
  };
  for (const auto& c : cases) {
    // Clears the previous case, so that the numbered answers below apply from call 1 again.
    tools.reset();
    tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3", kContainer}}));
    tools.respondTo("hdiutil", "info", c.listing);
    extentAnswers(1, 20480, 100 * kMiB);
    tools.respond("diskutil", "resized", "", 0, 4);
    extentAnswers(5, 20480, c.sizeAfter);
    EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce(bundle, SecureBytes::fromText("s"), 20480 + 10 * kMiB); }),
              c.expected);
    // Checked after the failure, in both cases: the last hdiutil call is the detach of the image
    // that was attached.
    EXPECT_EQ(tools.calls("hdiutil").back().args, (std::vector<std::string>{"detach", bundle, "-force"}));
  }
}

}  // namespace
}  // namespace kavri
