// A desktop user's damaged drive and an attach that finds no loop device, on
// the disk service's route: each is told in words of its own (never as a
// busy drive, an authentication error or a missing D-Bus interface), and the
// user repairs their own drive with their own tools.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "DiskImageCore/listing/ImageListing.hpp"
#include "DiskImageCore/listing/UncleanMount.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using kavri::Plist;
using namespace kavri::diskimage::test;
namespace contract = kavri::ToolContract;

namespace {

class UdisksRouteDamage : public UserToolsTest {
 protected:
  // A new drive of the owner's, attached, with kept.bin written durably.
  UserDrive driveWithFile(const std::string& volumeName, const std::string& text) {
    bundle_ = create(volumeName, volumeName);
    if (HasFailure()) return {};
    auto drive = attach(owner_, bundle_);
    if (!HasFailure()) {
      EXPECT_TRUE(writeAs(owner_, drive.mountPoint / "kept.bin", text, true).ok);
    }
    return drive;
  }

  std::filesystem::path bundle_;
};

const std::string kPassphrase = "pass-word";

std::vector<std::string> attachArguments(const std::filesystem::path& bundle, std::vector<std::string> options = {}) {
  std::vector<std::string> arguments{"hdiutil", "attach", "-stdinpass", "-plist"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(bundle.string());
  return arguments;
}

std::string containerOf(const UserDrive& drive) {
  for (const auto& entity : parseEntities(drive.result.out))
    if (entity.hint == contract::hint::container) return entity.device;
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

// Root programs that take the first free loop over a file of their own and
// let it go again, over and over, for as long as this lives: each free loop
// the disk service finds may be theirs before the service takes it.
struct LoopChurner {
  LoopChurner(const std::filesystem::path& file, int programs) : file_(file) {
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 1 << 20);
    for (int i = 0; i < programs; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/bash", "bash", "-c",
                "while :; do d=$(losetup -f --show \"$0\" 2>/dev/null) && losetup -d \"$d\"; done",
                file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) programs_.push_back(pid);
    }
  }
  ~LoopChurner() {
    for (const pid_t pid : programs_) ::kill(pid, SIGKILL);
    for (const pid_t pid : programs_) ::waitpid(pid, nullptr, 0);
    // What a program ended between its two steps left bound.
    std::istringstream bound(runCommand("/sbin/losetup", {"-n", "-O", "NAME", "-j", file_.string()}).out);
    for (std::string device; bound >> device;) runCommand("/sbin/losetup", {"-d", device});
  }
  std::filesystem::path file_;
  std::vector<pid_t> programs_;
};

// The commands "…repair it: <command>, then <command>" names, split into
// words as a shell splits them (the test's paths need no quotes).
std::vector<std::vector<std::string>> commandsNamedIn(const std::string& message) {
  std::vector<std::vector<std::string>> out;
  const auto start = message.find("repair it: ");
  if (start == std::string::npos) return out;
  auto text = message.substr(start + 11);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  for (std::size_t at = 0; at <= text.size();) {
    const auto next = text.find(", then ", at);
    std::istringstream words(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    out.push_back(command);
    if (next == std::string::npos) break;
    at = next + 7;
  }
  return out;
}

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
  EXPECT_EQ(refused.status, contract::status::noLoopDevice) << refused.err;
  EXPECT_NE(refused.err.find("no free loop device"), std::string::npos) << refused.err;
  EXPECT_EQ(lowercase(refused.err).find("busy"), std::string::npos) << refused.err;
  EXPECT_TRUE(info(owner_).empty());

  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(detach(owner_, drive.device).status, 0);
}

TEST_F(UdisksRouteDamage, AnAttachBesideAProgramTakingEveryLoopThatComesFreeStillGetsOne) {
  const auto bundle = create("churn", "KVRCHURN");
  ASSERT_FALSE(HasFailure());
  LoopChurner churner(folder_ / "churn.img", 4);
  ASSERT_EQ(churner.programs_.size(), 4u);
  for (int round = 0; round < 3; ++round) {
    const auto attached = tool(owner_, attachArguments(bundle, {"-nomount"}), kPassphrase);
    ASSERT_EQ(attached.status, contract::status::success) << "round " << round << ": " << attached.err;
    const auto listed = info(owner_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(detach(owner_, bundle.string()).status, 0);
  }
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
  const auto text = pattern(3 << 20, 7);
  const auto first = driveWithFile("KVRSUPER", text);
  ASSERT_FALSE(HasFailure());
  const auto bundle = bundle_;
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
  EXPECT_EQ(refused.status, contract::status::fileSystemDamaged) << refused.err;
  EXPECT_NE(refused.err.find("file system is damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("org.freedesktop"), std::string::npos) << refused.err;
  EXPECT_TRUE(info(owner_).empty());

  // Read-only, the helper serves the container for reading only: no repair.
  const auto readOnly = attach(owner_, bundle, {"-nomount", "-readonly"});
  ASSERT_FALSE(HasFailure());
  const auto notNow = tool(owner_, {"fsck_apfs", "-y", containerOf(readOnly)});
  EXPECT_NE(notNow.status, contract::status::success);
  EXPECT_NE(notNow.err.find("attached read-only"), std::string::npos) << notNow.err;
  ASSERT_EQ(detach(owner_, containerOf(readOnly)).status, 0);

  // The repair as the refusal names it, word for word: the loop of the
  // failed attach is gone, and the next attach gets one of its own.
  const auto named = commandsNamedIn(refused.err);
  ASSERT_EQ(named.size(), 2u) << refused.err;
  const auto writable = tool(owner_, named[0], kPassphrase);
  ASSERT_EQ(writable.status, 0) << writable.err;
  const auto repaired = tool(owner_, named[1]);
  EXPECT_EQ(repaired.status, contract::status::success) << repaired.out << repaired.err;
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

TEST_F(UdisksRouteDamage, AReadOnlyAttachOfAnUncleanDriveSaysItsLatestSavedChangesAreNotShown) {
  const auto kept = pattern(1 << 20, 5);
  const auto first = driveWithFile("KVRUNCLEAN", kept);
  ASSERT_FALSE(HasFailure());
  const auto bundle = bundle_;
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  // The fsync'd file lives in the log only: the helper dies before a commit.
  ASSERT_EQ(::kill(static_cast<pid_t>(listing[0].helperPid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !processRuns(listing[0].helperPid); }));
  ASSERT_EQ(detach(owner_, first.device, true).status, 0);

  const auto readOnly = attach(owner_, bundle, {"-readonly"});
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(readOnly.result.err.find("latest saved changes are not shown"), std::string::npos) << readOnly.result.err;
  const auto plist = Plist::parse(readOnly.result.out);
  ASSERT_TRUE(plist) << readOnly.result.out;
  EXPECT_EQ(plist->root()[contract::key::latestChangesHidden].boolean(), std::optional<bool>(true)) << readOnly.result.out;
  ASSERT_EQ(detach(owner_, readOnly.device).status, 0);

  // For writing, the log is replayed: everything shows, and nothing is said.
  const auto writable = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(writable.result.err.find("latest saved changes"), std::string::npos) << writable.result.err;
  EXPECT_EQ(writable.result.out.find(std::string(contract::key::latestChangesHidden)), std::string::npos) << writable.result.out;
  const auto read = readAs(owner_, writable.mountPoint / "kept.bin");
  EXPECT_TRUE(read.ok && read.text == kept) << (read.ok ? "kept.bin changed" : read.text);
  EXPECT_EQ(detach(owner_, writable.device).status, 0);
}
