// A desktop user's damaged drive and an attach that finds no loop device, on
// the disk service's route: each is told in words of its own (never as a
// busy drive, an authentication error or a missing D-Bus interface), and the
// user repairs their own drive with their own tools.
#include <sys/mount.h>

#include <fstream>

#include "DiskImageCore/ExitCodes.hpp"
#include "DiskImageCore/ImageListing.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using UdisksRouteDamage = UserToolsTest;

const std::string kPassphrase = "pass-word";

std::vector<std::string> attachArguments(const std::filesystem::path& bundle, std::vector<std::string> options = {}) {
  std::vector<std::string> arguments{"hdiutil", "attach", "-stdinpass", "-plist"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(bundle.string());
  return arguments;
}

std::string containerOf(const UserDrive& drive) {
  for (const auto& entity : parseEntities(drive.result.out))
    if (entity.hint == kContainerHint) return entity.device;
  return {};
}

// The loop-control device the disk service opens, replaced for as long as
// this lives by one that hands out no loop (the namespace's own mount).
struct NoLoopControl {
  NoLoopControl() { bound = ::mount("/dev/null", "/dev/loop-control", nullptr, MS_BIND, nullptr) == 0; }
  ~NoLoopControl() {
    if (bound) ::umount2("/dev/loop-control", 0);
  }
  bool bound = false;
};

}  // namespace

TEST_F(UdisksRouteDamage, AnAttachThatFindsNoFreeLoopDeviceSaysSoAndNeverThatTheDiskIsBusy) {
  const auto bundle = create("noloop", "KVRNOLOOP");
  ASSERT_FALSE(HasFailure());
  CommandResult refused;
  {
    NoLoopControl noLoop;
    ASSERT_TRUE(noLoop.bound) << "cannot bind over /dev/loop-control";
    refused = tool(owner_, attachArguments(bundle), kPassphrase);
  }
  EXPECT_EQ(refused.status, exitcode::noLoopDevice) << refused.err;
  EXPECT_NE(refused.err.find("no free loop device"), std::string::npos) << refused.err;
  EXPECT_EQ(lowercase(refused.err).find("busy"), std::string::npos) << refused.err;
  EXPECT_TRUE(info(owner_).empty());

  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(detach(owner_, drive.device).status, 0);
}

TEST_F(UdisksRouteDamage, AFlippedTokenByteOpensWithTheRightPassphraseAndIsMended) {
  const auto bundle = create("token", "KVRTOKEN");
  ASSERT_FALSE(HasFailure());
  const auto token = readAll(bundle / "token");
  flipByte(bundle / "token", 100);
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(readAll(bundle / "token"), token);
  EXPECT_EQ(detach(owner_, drive.device).status, 0);
}

TEST_F(UdisksRouteDamage, ADamagedSuperblockIsToldAsDamageAndTheUserRepairsTheirDrive) {
  const auto bundle = create("superblock", "KVRSUPER");
  ASSERT_FALSE(HasFailure());
  const auto first = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto text = pattern(3 << 20, 7);
  ASSERT_TRUE(writeAs(owner_, first.mountPoint / "kept.bin", text, true).ok);
  ASSERT_EQ(detach(owner_, first.device).status, 0);

  const auto bare = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  const auto container = containerOf(bare);
  ASSERT_FALSE(container.empty()) << bare.result.out;
  // As 64 bytes damaged in band 0 leave it: no file system the service
  // recognises.
  ASSERT_TRUE(damageFirstSuperblock(container));
  ASSERT_EQ(detach(owner_, container).status, 0);

  const auto refused = tool(owner_, attachArguments(bundle), kPassphrase);
  EXPECT_EQ(refused.status, exitcode::fileSystemDamaged) << refused.err;
  EXPECT_NE(refused.err.find("file system is damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("org.freedesktop"), std::string::npos) << refused.err;
  EXPECT_TRUE(info(owner_).empty());

  // Read-only, the helper serves the container for reading only: no repair.
  const auto readOnly = attach(owner_, bundle, {"-nomount", "-readonly"});
  ASSERT_FALSE(HasFailure());
  const auto notNow = tool(owner_, {"fsck_apfs", "-y", containerOf(readOnly)});
  EXPECT_NE(notNow.status, exitcode::success);
  EXPECT_NE(notNow.err.find("attached read-only"), std::string::npos) << notNow.err;
  ASSERT_EQ(detach(owner_, containerOf(readOnly)).status, 0);

  const auto writable = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  const auto repaired = tool(owner_, {"fsck_apfs", "-y", containerOf(writable)});
  EXPECT_EQ(repaired.status, exitcode::success) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("was repaired successfully"), std::string::npos) << repaired.out;
  // The repair took the loop away and set up another: the drive is named
  // by its image now.
  ASSERT_EQ(detach(owner_, bundle.string()).status, 0);

  const auto back = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto read = readAs(owner_, back.mountPoint / "kept.bin");
  EXPECT_TRUE(read.ok) << read.text;
  EXPECT_TRUE(read.text == text) << "kept.bin differs after the repair";
  EXPECT_EQ(detach(owner_, back.device).status, 0);
}
