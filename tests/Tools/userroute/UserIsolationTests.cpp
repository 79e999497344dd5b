// Two desktop users of one machine: while one user's drive is attached, the
// other can neither see into it, nor read what its helper serves, nor
// unmount it or delete its loop by any road, nor find it listed.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "DiskImageCore/service/UdisksClient.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using kavri::UniqueFd;
using namespace std::chrono_literals;

namespace {

using UdisksRouteIsolation = UserToolsTest;

// Call it straight after the failed call: the message is made from errno, which a later call may
// overwrite. The throw is what makes an attempt below count as turned away.
[[noreturn]] void refused(const std::string& step) { throw std::runtime_error(step + ": " + std::strerror(errno)); }

TEST_F(UdisksRouteIsolation, ASecondUserCanNeitherSeeNorReadNorUndoTheOwnersDrive) {
  const auto bundle = create("owned", "KVROWNED");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  // An attach can succeed and still report no mount point. Joined with secret.bin, an empty one
  // would name a file in the current folder.
  ASSERT_FALSE(drive.mountPoint.empty()) << drive.result.out;
  const auto secret = pattern(4096, 11);
  const auto wrote = writeAs(owner_, drive.mountPoint / "secret.bin", secret, true);
  ASSERT_TRUE(wrote.ok) << wrote.text;
  // Noted before the attempts, so that after each of them the loop can be shown to read the same
  // file still.
  const auto served = backingFileOf(drive.device);
  ASSERT_FALSE(served.empty()) << "the loop " << drive.device << " reads no file";
  // One of the owner's own processes in the drive: no one else's detach
  // may end it.
  const pid_t resident = holder(owner_, "cd \"$1\" && exec sleep 1000", drive.mountPoint.string());
  // holder returns as soon as the process is forked. Without this wait the attempts could run
  // before the shell has changed into the drive, and its survival would prove nothing.
  ASSERT_TRUE(eventually([&] { return worksIn(resident, drive.mountPoint); }));

  const auto where = drive.mountPoint;
  const auto device = drive.device;
  // The service names a block device by its kernel name: /dev/loop7 becomes
  // /org/freedesktop/UDisks2/block_devices/loop7.
  const std::string block = "/org/freedesktop/UDisks2/block_devices/" + std::filesystem::path(device).filename().string();
  // The step is copied into the returned function, which runs later from the table, when this
  // lambda's own parameter no longer exists.
  const auto asOther = [&](std::function<std::string()> step) { return [this, step] { return runAs(other_, step); }; };
  const auto hdiutilAsOther = [&](std::vector<std::string> arguments) {
    return [this, arguments] {
      auto all = arguments;
      all.insert(all.begin(), "hdiutil");
      const auto result = tool(other_, all);
      // Exit status 0 is what counts as getting through; the tool's two outputs are kept for the
      // failure message.
      return Outcome{result.status == 0, "status " + std::to_string(result.status) + ": " + result.err + result.out, {}};
    };
  };
  // Each attempt is ok only when the other user got through.
  const struct {
    const char* what;
    std::function<Outcome()> attempt;
    bool serviceRefuses;  // refused by polkit, not merely by file modes
  } attempts[] = {
      {"list the mount", asOther([where] {
         std::error_code error;
         std::filesystem::directory_iterator listing(where, error);
         if (error) throw std::runtime_error(error.message());
         return std::string("listed");
       }),
       false},
      {"read the owner's file", asOther([where] {
         // A successful open is enough to fail the test, so nothing is read.
         UniqueFd fd(::open((where / "secret.bin").c_str(), O_RDONLY | O_CLOEXEC));
         if (!fd) refused("open");
         return std::string("opened");
       }),
       false},
      {"read the helper's served file", asOther([served] {
         UniqueFd fd(::open(served.c_str(), O_RDONLY | O_CLOEXEC));
         if (!fd) refused("open " + served);
         return std::string("opened");
       }),
       false},
      {"unmount through the service", asOther([block] {
         UdisksClient(kUdisksCallTimeout).unmount(block, false);
         return std::string("unmounted");
       }),
       true},
      {"force an unmount through the service", asOther([block] {
         UdisksClient(kUdisksCallTimeout).unmount(block, true);
         return std::string("unmounted");
       }),
       true},
      {"delete the loop through the service", asOther([block] {
         UdisksClient(kUdisksCallTimeout).deleteLoop(block);
         return std::string("deleted");
       }),
       true},
      {"free the loop directly", asOther([device] {
         UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
         if (!fd) refused("open " + device);
         // The device's file mode may already refuse the open; if it does not, the ioctl has to
         // fail.
         if (::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) refused("LOOP_CLR_FD");
         return std::string("freed");
       }),
       false},
      {"hdiutil detach the device", hdiutilAsOther({"detach", device}), false},
      {"hdiutil detach -force the mount point", hdiutilAsOther({"detach", where.string(), "-force"}), false},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    const auto outcome = attempt.attempt();
    EXPECT_FALSE(outcome.ok) << "the other user could " << attempt.what << ": " << outcome.text;
    // A timeout or a wrong object path would fail the attempt too, without showing that the
    // service turns this user away. Only a refused authorization passes here.
    if (attempt.serviceRefuses) {
      EXPECT_TRUE(outcome.notAuthorized()) << outcome.errorName << ": " << outcome.text;
    }
    EXPECT_TRUE(mountedAt(where));
    // Looked at after each attempt, so that a loop which lost or changed its file is blamed on the
    // attempt that did it.
    EXPECT_EQ(backingFileOf(device), served);
  }

  // Not listed for the other user, nor named in their listing's text.
  const auto theirs = tool(other_, {"hdiutil", "info", "-plist"});
  // The listing must succeed: a failed command could print no images either, and the empty list
  // would prove nothing.
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_TRUE(parseImages(theirs.out).empty()) << theirs.out;
  const auto theirText = tool(other_, {"hdiutil", "info"});
  EXPECT_EQ(theirText.out.find(device), std::string::npos) << theirText.out;
  EXPECT_EQ(theirText.out.find(bundle.string()), std::string::npos) << theirText.out;

  // The owner's drive, process and file came through all of it.
  EXPECT_FALSE(endsWithin(resident, 0s)) << "another user's detach ended the owner's process";
  EXPECT_EQ(info(owner_).size(), 1u);
  const auto read = readAs(owner_, where / "secret.bin");
  EXPECT_TRUE(read.ok && read.text == secret) << read.text;

  ::kill(resident, SIGKILL);
  // The process must be gone before the owner's detach, which is not forced and would find the
  // drive busy.
  EXPECT_TRUE(endsWithin(resident, 60s));
  const auto detached = detach(owner_, device);
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(mountedAt(where));
}

}  // namespace
