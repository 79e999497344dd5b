#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {
namespace {

using test::plistDoc;
using Failure = ContainerLimit::Failure;

constexpr std::int64_t kMiB = 1048576;

std::string deviceInfo() {
  return plistDoc("<dict><key>APFSContainerReference</key><string>loop3p1</string></dict>");
}
std::string containerInfo() {
  return plistDoc("<dict><key>APFSPhysicalStores</key><array><dict><key>APFSPhysicalStore</key>"
                  "<string>loop3p1</string></dict></array></dict>");
}
std::string storeInfo(std::int64_t offset, std::int64_t size) {
  return plistDoc("<dict><key>PartitionMapPartitionOffset</key><integer>" + std::to_string(offset) +
                  "</integer><key>TotalSize</key><integer>" + std::to_string(size) + "</integer></dict>");
}

std::string attachEntities(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<dict><key>system-entities</key><array>";
  for (const auto& [dev, hint] : entries)
    xml += "<dict><key>content-hint</key><string>" + hint + "</string><key>dev-entry</key><string>" + dev +
           "</string></dict>";
  return plistDoc(xml + "</array></dict>");
}

const std::string kGPT = "GUID_partition_scheme";
const std::string kContainer = "EF57347C-0000-11AA-AA11-00306543ECAC";

class ContainerLimitTest : public ::testing::Test {
 protected:
  // Answers the three information calls that measure one extent, from call
  // `first` on.
  void extentAnswers(int first, std::int64_t offset, std::int64_t size) {
    tools.respond("diskutil", deviceInfo(), "", 0, first);
    tools.respond("diskutil", containerInfo(), "", 0, first + 1);
    tools.respond("diskutil", storeInfo(offset, size), "", 0, first + 2);
  }

  test::FakeTools tools;
};

TEST_F(ContainerLimitTest, ExtentFollowsContainerToItsStore) {
  extentAnswers(1, 20480, 100 * kMiB);
  EXPECT_EQ(ContainerLimit::extent("/dev/loop3p1"), (ContainerLimit::Extent{"loop3p1", 20480, 100 * kMiB}));
  const auto calls = tools.calls("diskutil");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"info", "-plist", "/dev/loop3p1"}));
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
  EXPECT_EQ(ContainerLimit::extent("/run/media/root/KAVRI"), (ContainerLimit::Extent{"loop3p1", kMiB, 100 * kMiB}));
  EXPECT_EQ(tools.calls("diskutil").size(), 1u);
}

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
    for (std::size_t i = 0; i < set.size(); ++i) tools.respond("diskutil", set[i], "", 0, static_cast<int>(i + 1));
    EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::extent("/dev/loop3p1"); }), Failure::unreadable());
  }
  tools.reset();
  tools.respond("diskutil", deviceInfo(), "no such disk", 1);
  EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::extent("/dev/loop3p1"); }), Failure::unreadable());
  std::filesystem::remove(tools.path("diskutil"));
  EXPECT_THROW(ContainerLimit::extent("/dev/loop3p1"), std::system_error);
}

TEST_F(ContainerLimitTest, ResizeTargetsWholeMebibytes) {
  const ContainerLimit::Extent e{"c", 20480, 100 * kMiB};
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 20480); }), Failure::limitBeforeStart());
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 20480 + kMiB - 1); }), Failure::limitBeforeStart());
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::resizeTarget(e, 100); }), Failure::limitBeforeStart());
  EXPECT_EQ(ContainerLimit::resizeTarget(e, 20480 + kMiB), kMiB);
  EXPECT_EQ(ContainerLimit::resizeTarget(e, 20480 + 5 * kMiB + 123), 5 * kMiB);
}

TEST_F(ContainerLimitTest, ContainerThatFitsIsLeftAlone) {
  extentAnswers(1, 20480, 100 * kMiB);
  EXPECT_EQ(ContainerLimit::enforce("/dev/loop3p1", 20480 + 100 * kMiB).end(), 20480 + 100 * kMiB);
  EXPECT_EQ(tools.calls("diskutil").size(), 3u);
}

TEST_F(ContainerLimitTest, ShrinksAndMeasuresAgain) {
  extentAnswers(1, 20480, 100 * kMiB);
  tools.respond("diskutil", "resized", "", 0, 4);
  extentAnswers(5, 20480, 5 * kMiB);
  const auto after = ContainerLimit::enforce("/dev/loop3p1", 20480 + 5 * kMiB + 123);
  EXPECT_EQ(after, (ContainerLimit::Extent{"loop3p1", 20480, 5 * kMiB}));
  EXPECT_EQ(tools.calls("diskutil").at(3).args,
            (std::vector<std::string>{"apfs", "resizeContainer", "loop3p1", "5242880B"}));
}

TEST_F(ContainerLimitTest, ResizeFailures) {
  struct Case {
    std::string out, err;
    int code;
    Failure expected;
  };
  const std::vector<Case> cases{
      {"Error: -69605: not enough space", "", 1, Failure::notEnoughSpace()},
      {"more detail", "resize refused\n", 1, Failure::resizeFailed("resize refused\nmore detail")},
  };
  for (const auto& c : cases) {
    tools.reset();
    extentAnswers(1, 20480, 100 * kMiB);
    tools.respond("diskutil", c.out, c.err, c.code, 4);
    EXPECT_EQ(test::caught<Failure>([] { ContainerLimit::enforce("/dev/loop3p1", 20480 + 10 * kMiB); }), c.expected);
  }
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
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf(
                attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop4", kGPT}, {"/dev/loop4p1", kContainer}}))),
            (Pair{"/dev/loop4", "/dev/loop4p1"}));
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf(attachEntities({{"/dev/loop3", kGPT}}))), std::nullopt);
  EXPECT_EQ(ContainerLimit::parseNomountAttach(test::bytesOf("junk")), std::nullopt);
}

TEST_F(ContainerLimitTest, NewImageIsAlwaysDetachedAfterTheAttach) {
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}));
  extentAnswers(1, 20480, 100 * kMiB);
  const auto passphrase = SecureBytes::fromText("image secret");
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }),
            Failure::limitBeforeStart());
  const auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-nomount", "-noverify",
                                                     "/drives/c.sparsebundle"}));
  EXPECT_EQ(calls[0].stdinBytes, "image secret");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"detach", "/drives/c.sparsebundle", "-force"}));
  // Its input holds its arguments only: no passphrase goes to a detach.
  EXPECT_TRUE(calls[1].argumentsOnInput);
  EXPECT_EQ(calls[1].stdinBytes, "");
}

TEST_F(ContainerLimitTest, NewImageWithoutDevicesIsNotDetached) {
  const auto passphrase = SecureBytes::fromText("image secret");
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}}));
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }), Failure::unreadable());
  tools.respondTo("hdiutil", "attach", "", "authentication error", 1);
  EXPECT_EQ(test::caught<Failure>([&] { ContainerLimit::enforce("/drives/c.sparsebundle", passphrase, 1000); }), Failure::unreadable());
  EXPECT_EQ(tools.calls("hdiutil").size(), 2u);
}

TEST_F(ContainerLimitTest, NewImageThatFitsIsDetachedWithoutError) {
  tools.respondTo("hdiutil", "attach", attachEntities({{"/dev/loop3", kGPT}, {"/dev/loop3p1", kContainer}}));
  extentAnswers(1, 20480, 100 * kMiB);
  EXPECT_NO_THROW(ContainerLimit::enforce("/drives/c.sparsebundle", SecureBytes::fromText("s"), 200 * kMiB));
  EXPECT_EQ(tools.calls("hdiutil").back().args, (std::vector<std::string>{"detach", "/drives/c.sparsebundle", "-force"}));
}

}  // namespace
}  // namespace kavri
