// The guard against the real disk tools: a drive image attached by the
// test parent, then left behind by a crash. Needs root (loop devices, FUSE,
// mounts).
#include "GuardTestSupport.hpp"

#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/VaultContainer.hpp"
#include "VolumeKit/ToolPaths.hpp"
#include "support/UserNamespaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavri {
namespace {

using namespace guardtest;
namespace fs = std::filesystem;

const std::string passphrase = "guard test passphrase, not a secret";

ProcessResult hdiutil(const std::vector<std::string>& arguments, bool withPassphrase = false) {
  std::optional<SecureBytes> secret;
  if (withPassphrase) secret = SecureBytes::fromText(passphrase);
  return ProcessRunner::run(ToolPaths::current().hdiutil, arguments, secret);
}

// What the disk-image tool lists for `image` (its paths have symbolic links
// resolved): the device and mount point of every entity.
struct Attachment {
  std::vector<std::string> devices;
  std::vector<std::string> mountPoints;
};

Attachment attachment(const fs::path& image) {
  const auto listing = hdiutil({"info", "-plist"});
  if (listing.exitCode != 0) throw std::runtime_error("hdiutil info failed: " + listing.stderrString());
  const std::string text = listing.stdoutString();
  const std::string path = fs::canonical(image).string();
  const std::regex imageEntry("<key>image-path</key>\\s*<string>([^<]*)</string>");
  const std::regex deviceEntry("<key>dev-entry</key>\\s*<string>([^<]*)</string>");
  const std::regex mountEntry("<key>mount-point</key>\\s*<string>([^<]*)</string>");
  const auto collect = [](const std::string& section, const std::regex& entry, std::vector<std::string>& into) {
    for (auto it = std::sregex_iterator(section.begin(), section.end(), entry); it != std::sregex_iterator(); ++it)
      into.push_back((*it)[1].str());
  };
  // Each image's entities follow its path up to the next image's path.
  std::vector<std::pair<std::size_t, std::string>> images;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), imageEntry); it != std::sregex_iterator(); ++it)
    images.emplace_back(static_cast<std::size_t>(it->position(0)), (*it)[1].str());
  Attachment found;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].second != path) continue;
    const std::size_t end = i + 1 < images.size() ? images[i + 1].first : text.size();
    const std::string section = text.substr(images[i].first, end - images[i].first);
    collect(section, deviceEntry, found.devices);
    collect(section, mountEntry, found.mountPoints);
  }
  return found;
}

// The drives the guard under test would eject besides this test's own: the
// guard runs as root here, and root's guard takes every drive root attached.
std::vector<std::string> othersDrives(const fs::path& ownRoot) {
  const auto listing = hdiutil({"info", "-plist"});
  const std::string own = fs::canonical(ownRoot).string() + "/";
  return GuardCleanup::targets(listing.stdout, ownRoot / "no-wrappers", ::getuid(), [&](const fs::path& p) {
    return p.string().rfind(own, 0) != 0 && VaultContainer::isVaultContainer(p);
  });
}

bool isMounted(const std::string& mountPoint) {
  const auto table = MountInfo::read();
  return std::any_of(table.begin(), table.end(),
                     [&](const MountInfo::Entry& entry) { return entry.mountPoint == mountPoint; });
}

class GuardRealDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    becomeSubreaper();
    drive = home.root() / "drives" / "5d0e7a34-1b6c-4f8e-b2d9-7a4c1e0f3b62.kavri";
    image = drive / "container.sparsebundle";
    fs::create_directories(drive);
    std::ofstream(drive / "header.json") << "{}";
  }

  void TearDown() override {
    // Whatever happened above, no image of this test stays attached.
    reaper.reset();
    if (!fs::exists(image)) return;
    try {
      for (const auto& device : attachment(image).devices) hdiutil({"detach", device, "-force"});
    } catch (const std::exception& error) {
      ADD_FAILURE() << "could not check for a left-over attach: " << error.what();
    }
  }

  void createImage() {
    const auto created = hdiutil({"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                                  "-stdinpass", "-volname", "KavriGuardTest", "-size", "256m", image.string()},
                                 true);
    ASSERT_EQ(created.exitCode, 0) << created.stdoutString() << created.stderrString();
  }

  // The test parent attaches a new drive and starts the guard. Skipped when
  // root's guard would take other users' drives too.
  void startWithDrive() {
    if (const auto others = othersDrives(home.root()); !others.empty())
      GTEST_SKIP() << "another user of this machine has " << others.size()
                   << " drive(s) attached as root; the guard under test would eject them";
    ASSERT_NO_FATAL_FAILURE(createImage());
    withDrive.emplace(startGuardFamily(*reaper, home, guardExecutable(), "plain", image, passphrase));
    attached = attachment(image);
    ASSERT_FALSE(attached.devices.empty());
    ASSERT_EQ(attached.mountPoints.size(), 1U);
  }

  TempHome home;
  std::optional<ProcessReaper> reaper{std::in_place};
  std::optional<GuardFamily> withDrive;
  Attachment attached;
  fs::path drive;
  fs::path image;
};

TEST_F(GuardRealDrive, CrashedParentsDriveIsDetachedAndTheGuardExits0) {
  startWithDrive();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(isMounted(attached.mountPoints.front()));
  EXPECT_TRUE(eventually([&] { return holdsFlock(withDrive->guard, home.guardLock()); }));

  crashParent(*withDrive);
  EXPECT_EQ(timedWaitExit(withDrive->guard, 300s, "crash_to_guard_exit_ms"), 0);
  EXPECT_TRUE(attachment(image).devices.empty());
  EXPECT_FALSE(isMounted(attached.mountPoints.front()));
}

// A process in a mount namespace of its own (`unshare -Urm`, as sandboxes
// make) working in the drive: its copy of the mount outlives ours and keeps
// the loop, and the decrypted drive, alive until it ends.
pid_t startNamespaceHolder(const std::string& mountPoint) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/sh", "-c", "cd \"$1\" && exec sleep 1000", "sh",
            mountPoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string backingFileOf(const std::string& loop) {
  std::ifstream backing("/sys/block/" + loop + "/loop/backing_file");
  std::string file;
  std::getline(backing, file);
  return file;
}

std::string linkOf(const std::string& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

TEST_F(GuardRealDrive, ADriveHeldFromAnotherNamespaceCountsAsEjectedOnlyOnceItsLoopIsFree) {
  if (const auto why = test::userNamespaceRefused()) GTEST_SKIP() << *why;
  startWithDrive();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string where = attached.mountPoints.front();
  const std::string loop = fs::path(attached.devices.front()).filename();
  const auto before = backingFileOf(loop);
  ASSERT_FALSE(before.empty());
  const pid_t holder = startNamespaceHolder(where);
  ASSERT_GT(holder, 0);
  const std::string proc = "/proc/" + std::to_string(holder);
  ASSERT_TRUE(eventually([&] {
    return linkOf(proc + "/cwd") == where && linkOf(proc + "/ns/mnt") != linkOf("/proc/self/ns/mnt");
  })) << "the holder never worked in the drive";
  EXPECT_TRUE(eventually([&] { return holdsFlock(withDrive->guard, home.guardLock()); }));

  crashParent(*withDrive);
  EXPECT_EQ(timedWaitExit(withDrive->guard, 300s, "crash_to_guard_exit_ms"), 0);
  const bool ended = eventually([&] { return ::waitpid(holder, nullptr, WNOHANG) == holder; }, 10s);
  if (!ended) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the holder still runs in the drive";
  // Another test may have the loop by now; it must not read this image.
  const auto after = backingFileOf(loop);
  EXPECT_TRUE(after.empty() || after != before) << loop << " still reads " << after;
  EXPECT_TRUE(attachment(image).devices.empty());
}

TEST_F(GuardRealDrive, ParentQuittingWithNothingAttachedEndsTheGuardAtOnce) {
  GuardFamily family = startGuardFamily(*reaper, home, guardExecutable(), "plus");
  EXPECT_TRUE(eventually([&] { return holdsFlock(family.guard, home.guardLock()); }));

  quitParent(family);
  EXPECT_EQ(timedWaitExit(family.guard, 60s, "quit_to_guard_exit_ms"), 0);
}

}  // namespace
}  // namespace kavri
