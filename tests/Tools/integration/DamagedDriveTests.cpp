// Drives whose bytes were damaged, and an attach that finds no loop device:
// each failure is told in words of its own (never as a wrong passphrase or a
// busy drive), and what can be mended is.
#include <fcntl.h>
#include <unistd.h>

#include "FenwardenCore/ToolContract.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
namespace contract = kavri::ToolContract;

namespace {

const std::string kPassphrase = "pass-word";

CommandResult attachRaw(const std::filesystem::path& image, const std::vector<std::string>& options = {},
                        const std::string& passphrase = kPassphrase) {
  std::vector<std::string> arguments{"attach", "-stdinpass", "-plist", "-noautoopen"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(image.string());
  return runTool("hdiutil", arguments, passphrase);
}

}  // namespace

// In a mount namespace of its own, the attach meets a loop-control device
// that hands out no loop: as the system does when every loop is taken.
TEST_F(DiskImageToolsTest, AnAttachThatFindsNoFreeLoopDeviceSaysSoAndNeverThatTheDiskIsBusy) {
  const auto image = create("noloop");
  const std::string script = "mount --bind /dev/null /dev/loop-control && exec \"$0\" \"$@\"";
  const auto result = runCommand(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                           std::string(KAVRI_LIBEXEC_BUILD_DIR) + "/hdiutil", "attach", "-stdinpass", "-plist",
                           "-noautoopen", image.string()},
      std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
  EXPECT_EQ(result.status, contract::status::noLoopDevice) << result.err;
  EXPECT_NE(result.err.find("no free loop device"), std::string::npos) << result.err;
  EXPECT_EQ(lowercase(result.err).find("busy"), std::string::npos) << result.err;
  EXPECT_FALSE(listed(image));
}

TEST_F(DiskImageToolsTest, AFlippedByteInTheKeyTokenIsMendedFromItsCopyAndNeverReadsAsAWrongPassphrase) {
  const auto image = create("token");
  const auto root = std::filesystem::weakly_canonical(image);
  const auto token = readAll(root / "token");
  ASSERT_TRUE(std::filesystem::exists(root / "token-copy"));

  // In the wrapped key: the byte that made the right passphrase fail.
  flipByte(root / "token", 100);
  // A read-only attach opens it and leaves the bundle as it is.
  const auto readOnly = attach(image, {"-nomount", "-readonly"});
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(readAll(root / "token"), token);
  EXPECT_EQ(detach(readOnly.wholeDisk()).status, 0);
  const auto wrong = attachRaw(image, {"-nomount"}, "not-the-pass-word");
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.err.find("Authentication error"), std::string::npos) << wrong.err;
  const auto attached = attachAt(image, "mnt");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(readAll(root / "token"), token);
  EXPECT_EQ(detach(attached.container()).status, 0);

  // A bundle from before the copy gains it at its next attach for writing.
  std::filesystem::remove(root / "token-copy");
  const auto older = attach(image, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(detach(older.wholeDisk()).status, 0);
  ASSERT_TRUE(std::filesystem::exists(root / "token-copy"));

  // Both damaged: told as damage, not as a wrong passphrase.
  flipByte(root / "token", 100);
  flipByte(root / "token-copy", 90);
  const auto both = attachRaw(image, {"-nomount"});
  EXPECT_EQ(both.status, contract::status::fileSystemDamaged) << both.err;
  EXPECT_EQ(both.err.find("Authentication error"), std::string::npos) << both.err;
  EXPECT_NE(both.err.find("key token is damaged"), std::string::npos) << both.err;
  EXPECT_FALSE(listed(image));
}

TEST_F(DiskImageToolsTest, ADamagedSuperblockIsToldAsDamageAndTheRepairBringsEveryFileBack) {
  const auto image = create("superblock", kPassphrase, "256m", "KVRSUPER");
  const auto mounted = attachAt(image, "mnt");
  ASSERT_FALSE(HasFailure());
  writeFile(std::filesystem::path(mounted.mountPoint()) / "kept.bin", 3 << 20, 7);
  const auto kept = sha256File(std::filesystem::path(mounted.mountPoint()) / "kept.bin");
  ASSERT_EQ(detach(mounted.container()).status, 0);

  const auto bare = attach(image, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(damageFirstSuperblock(bare.container()));
  ASSERT_EQ(detach(bare.wholeDisk()).status, 0);

  const auto refused = attachRaw(image, {"-mountpoint", (dir / "mnt").string()});
  EXPECT_EQ(refused.status, contract::status::fileSystemDamaged) << refused.err;
  EXPECT_NE(refused.err.find("file system is damaged"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("fsck_apfs -y"), std::string::npos) << refused.err;
  EXPECT_FALSE(listed(image));

  // The check alone reports the damage; the repair needs the drive attached
  // for writing and unmounted.
  const auto again = attach(image, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(runTool("fsck_apfs", {"-n", again.container()}).status, contract::status::damaged);
  const auto repaired = runTool("fsck_apfs", {"-y", again.container()});
  EXPECT_EQ(repaired.status, contract::status::success) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("btrfs rescue super-recover"), std::string::npos) << repaired.out;
  EXPECT_NE(repaired.out.find("was repaired successfully"), std::string::npos) << repaired.out;
  ASSERT_EQ(detach(again.wholeDisk()).status, 0);

  const auto back = attachAt(image, "mnt");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(sha256File(std::filesystem::path(back.mountPoint()) / "kept.bin"), kept);
  // Mounted, it is not repaired: that is said, and nothing is touched.
  const auto whileMounted = runTool("fsck_apfs", {"-y", back.container()});
  EXPECT_NE(whileMounted.status, contract::status::success);
  EXPECT_NE(whileMounted.err.find("is mounted at"), std::string::npos) << whileMounted.err;
  EXPECT_EQ(detach(back.container()).status, 0);
}
