// Which loop is the owner's drive, told by what the system records of it and
// never by the path the loop prints: a drive whose helper's mount was taken
// away prints "/image" and is still the owner's to list and eject; another
// member's loop over a file made at the owner's image path prints that path
// and is never taken for the owner's.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "DiskImageCore/service/UdisksClient.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using kavri::UniqueFd;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void failed(const std::string& step) { throw std::runtime_error(step + ": " + std::strerror(errno)); }

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out.flush()) failed("write " + path);
}

class UdisksRouteLoopIdentity : public UserToolsTest {
 protected:
  void TearDown() override {
    if (namespaceKeeper_ > 0) ::kill(namespaceKeeper_, SIGKILL);
    // A loop the tools could not free and whose printed path no longer
    // names our folders: the harness would not find it.
    if (!sequence_.empty() && sysfsValue(device_, "diskseq") == sequence_ && !backingFileOf(device_).empty()) {
      UniqueFd loop(::open(device_.c_str(), O_RDONLY | O_CLOEXEC));
      if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
    }
    UserToolsTest::TearDown();
  }

  void attachWithFile(const std::string& name) {
    bundle_ = create(name, name);
    ASSERT_FALSE(HasFailure());
    drive_ = attach(owner_, bundle_);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(drive_.mountPoint.empty()) << drive_.result.out;
    ASSERT_TRUE(writeAs(owner_, drive_.mountPoint / "secret.bin", secret_, true).ok);
    const auto listing = info(owner_);
    ASSERT_EQ(listing.size(), 1u);
    helper_ = listing[0].helperPid;
    device_ = drive_.device;
    sequence_ = sysfsValue(device_, "diskseq");
    image_ = backingFileOf(device_);
    ASSERT_FALSE(image_.empty());
  }

  // Whether the process still reads the drive's file through its open
  // descriptor.
  bool stillReads(pid_t pid) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fd/3", std::ios::binary);
    std::string head(secret_.size(), '\0');
    return in && in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == secret_;
  }

  bool ourLoopBound() const { return sysfsValue(device_, "diskseq") == sequence_ && !backingFileOf(device_).empty(); }

  // One line of the table the closing note shows.
  void row(const std::string& what, const CommandResult& result, pid_t reader) const {
    std::cout << "identity-table|" << what << "|" << result.status << " "
              << result.err.substr(0, result.err.find('\n')) << result.out.substr(0, result.out.find('\n')) << "|"
              << (reader > 0 && stillReads(reader) ? "reads" : "no reads") << "|"
              << (ourLoopBound() ? "bound" : "free") << "|" << (processRuns(helper_) ? "alive" : "ended") << std::endl;
  }

  const std::string secret_ = pattern(64 << 10, 41);
  std::filesystem::path bundle_;
  UserDrive drive_;
  long helper_ = 0;
  std::string device_;
  std::string sequence_;
  std::string image_;
  pid_t namespaceKeeper_ = -1;
};

TEST_F(UdisksRouteLoopIdentity, ADriveWhoseHelpersMountWasTakenAwayIsStillListedAndEjectedOnlyWithItsReaders) {
  ASSERT_NO_FATAL_FAILURE(attachWithFile("KVRLAZY"));
  const pid_t reader = holder(owner_, "exec 3<\"$1\"; cd / && exec sleep 1000", (drive_.mountPoint / "secret.bin").string());
  ASSERT_TRUE(eventually([&] { return stillReads(reader); }));

  // Any process of the owner may take the helper's mount away, lazily.
  const auto server = std::filesystem::path(image_).parent_path().string();
  const auto taken = runAs(owner_, [server] {
    const auto result = runCommand(systemTool("fusermount3"), {"-u", "-z", server});
    if (!result.ok()) throw std::runtime_error(result.err);
    return std::string();
  });
  ASSERT_TRUE(taken.ok) << taken.text;
  ASSERT_NE(backingFileOf(device_), image_) << "the loop still prints the image's path";

  const auto listed = info(owner_);
  EXPECT_EQ(listed.size(), 1u) << "the drive is no longer listed, so no guard ejects it";

  const auto normal = detach(owner_, bundle_.string());
  row("mount taken away: detach <bundle>", normal, reader);
  EXPECT_NE(normal.status, 0) << "a drive still read said ejected: " << normal.out;
  EXPECT_TRUE(stillReads(reader) || normal.status != 0);

  const auto forced = detach(owner_, device_, true);
  row("mount taken away: detach <device> -force", forced, reader);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(endsWithin(reader, 30s)) << "the reader was not ended";
  EXPECT_FALSE(ourLoopBound()) << device_ << " is still bound";
  EXPECT_TRUE(eventually([&] { return !processRuns(helper_); }, 60s)) << "the helper still runs";
  EXPECT_TRUE(info(owner_).empty());
}

TEST_F(UdisksRouteLoopIdentity, AnotherMembersLoopThatPrintsTheOwnersPathIsLeftAloneAndDelaysNoEject) {
  ASSERT_NO_FATAL_FAILURE(attachWithFile("KVRTWIN"));
  const auto offset = std::stoull(sysfsValue(device_, "loop/offset"));
  const auto size = std::stoull(sysfsValue(device_, "loop/sizelimit"));

  // The other member makes a file at the very path the owner's loop prints,
  // in a mount namespace of their own, and has the disk service loop it at
  // the same offset and size.
  const auto image = image_;
  const auto made = runAs(other_, [image, offset, size] {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) failed("unshare");
    // Its own /proc files, which a process whose ids root changed does not own.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    writeText("/proc/self/setgroups", "deny");
    writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("private");
    // Over the nearest folder on the way this user can reach.
    bool covered = false;
    for (auto at = std::filesystem::path(image).parent_path(); !covered && at != at.parent_path(); at = at.parent_path())
      covered = ::mount("twin", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
    if (!covered) failed("mount tmpfs");
    std::filesystem::create_directories(std::filesystem::path(image).parent_path());
    UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file || ::ftruncate(file.get(), static_cast<off_t>(offset + size)) != 0) failed("make " + image);
    // Through the descriptor's link, as another process would find it.
    UniqueFd again(::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDWR | O_CLOEXEC));
    if (!again) failed("reopen");
    const auto block = UdisksClient().loopSetup(again.get(), LoopRange{offset, size, false});
    // The namespace stays while a process of it runs: gone, its mounts go
    // and the loop would print its path from the folder its file lies in.
    const pid_t stays = ::fork();
    if (stays == 0) {
      ::setsid();
      for (int fd = 0; fd < 1024; ++fd) ::close(fd);
      for (;;) ::pause();
    }
    return block + "\n" + std::to_string(stays);
  });
  ASSERT_TRUE(made.ok) << made.text;
  const auto block = made.text.substr(0, made.text.find('\n'));
  namespaceKeeper_ = std::stoi(made.text.substr(made.text.find('\n') + 1));
  const auto theirs = "/dev/" + std::filesystem::path(block).filename().string();
  const auto theirSequence = sysfsValue(theirs, "diskseq");
  ASSERT_EQ(backingFileOf(theirs), image_) << "the other loop prints another path";

  const auto listed = info(owner_);
  EXPECT_EQ(listed.size(), 1u);
  const auto detached = detach(owner_, device_);
  row("another member's twin loop: detach <device>", detached, -1);
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(ourLoopBound());
  EXPECT_TRUE(eventually([&] { return !processRuns(helper_); }, 60s)) << "the owner's helper still runs";
  EXPECT_EQ(sysfsValue(theirs, "diskseq"), theirSequence);
  EXPECT_EQ(backingFileOf(theirs), image_) << "the owner's detach took the other member's loop";
  EXPECT_TRUE(info(owner_).empty());

  runAs(other_, [block] {
    UdisksClient().deleteLoop(block);
    return std::string();
  });
}

}  // namespace
