// A forced detach of a desktop user's drive against holders the search by
// /proc cannot see: a process of the user that made itself not dumpable (as
// password managers and agents do), descriptors parked in a unix socket, a
// mount namespace with a bind copy of the drive kept alive only by another
// process's descriptor of it, a loop device over a file on the drive, and
// a root shell working in it. None can be ended for sure, so the detach
// fails busy; yet it names what can be known of each, and the drive then
// serves nothing it had not served: a block never read before fails. Once
// the holder goes, the next forced detach ejects the drive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// Whether 4 KiB of the disk at offset reach the reader, past every cache.
bool blockReads(const std::string& device, off_t offset) {
  kavri::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  if (!fd) return false;
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, 4096, 4096) != 0) return false;
  const bool read = ::pread(fd.get(), buffer, 4096, offset) == 4096;
  std::free(buffer);
  return read;
}

// /bin/sh -c script with one argument, as root.
pid_t startAsRoot(const std::string& script, const std::string& argument) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

enum class Who { user, root, rootLoop };

struct UnseenKind {
  const char* name;
  Who who;
  // Run with the drive's mount point as $1; $P names the test's files:
  // $P.py is the program below, $P.ready is made once the hold is set up.
  const char* script;
  const char* program;
  // The kind the detach names it by, and whether by the holder's own pid.
  const char* namedAs;
  bool byPid;
};

void PrintTo(const UnseenKind& kind, std::ostream* out) { *out << kind.name; }

constexpr const char* kNotDumpable =
    "import ctypes, os, sys, time\n"
    "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE 0\n"
    "f = open(sys.argv[1] + '/kept.bin', 'rb')\n"
    "open(sys.argv[2], 'w').close()\n"
    "time.sleep(1000)\n";
constexpr const char* kParked =
    "import os, socket, sys, time\n"
    "a, b = socket.socketpair()\n"
    "fd = os.open(sys.argv[1] + '/kept.bin', os.O_RDONLY)\n"
    "socket.send_fds(a, [b'x'], [fd])\n"
    "os.close(fd)\n"
    "open(sys.argv[2], 'w').close()\n"
    "time.sleep(1000)\n";
// The namespace's only process ends; the descriptor keeps it, and with it
// the bind copy of the drive.
constexpr const char* kKeeper =
    "import os, sys, time\n"
    "inside = int(sys.argv[1])\n"
    "fd = os.open('/proc/%d/ns/mnt' % inside, os.O_RDONLY)\n"
    "os.kill(inside, 9)\n"
    "os.waitpid(inside, 0)\n"
    "open(sys.argv[2], 'w').close()\n"
    "time.sleep(1000)\n";

const UnseenKind kKinds[] = {
    {"NotDumpable", Who::user, "cd / && exec /usr/bin/python3 \"$P.py\" \"$1\" \"$P.ready\"", kNotDumpable, "opaque",
     true},
    {"ParkedInSocket", Who::user, "cd / && exec /usr/bin/python3 \"$P.py\" \"$1\" \"$P.ready\"", kParked, "parked",
     true},
    {"NamespaceKeptByDescriptor", Who::user,
     "cd / && mkdir -p \"$P.bind\" && "
     "{ unshare -Urm /bin/sh -c 'mount --bind \"$1\" \"$2\" && exec sleep 1000' sh \"$1\" \"$P.bind\" & } && "
     "A=$! && while ! grep -q \" $P.bind \" /proc/$A/mountinfo 2>/dev/null; do sleep 0.05; done && "
     "exec /usr/bin/python3 \"$P.py\" \"$A\" \"$P.ready\"",
     kKeeper, "namespace", true},
    {"LoopOverAFileOnTheDrive", Who::rootLoop, "", "", "loop", false},
    {"RootShellInTheDrive", Who::root, "cd \"$1\" && touch \"$P.ready\" && exec sleep 1000", "", "other-user", false},
};

class UdisksRouteUnseenHolders : public UserToolsTest, public testing::WithParamInterface<UnseenKind> {
 protected:
  void TearDown() override {
    for (const pid_t pid : rootHolders_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!loop_.empty()) runCommand(systemTool("losetup"), {"-d", loop_});
    UserToolsTest::TearDown();
  }

  std::vector<pid_t> rootHolders_;
  std::string loop_;
};

TEST_P(UdisksRouteUnseenHolders, AForcedDetachNamesWhatItCanAndTheDriveServesNothingNew) {
  const auto& kind = GetParam();
  const auto bundle = create("unseen", "KVRUNSEEN");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(writeAs(owner_, drive.mountPoint / "kept.bin", pattern(1 << 16, 7), true).ok);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  const auto helper = listing[0].helperPid;
  ASSERT_TRUE(blockReads(drive.device, 64 << 20)) << "the drive does not serve at all";

  const auto files = folder_ / "holder";
  std::ofstream(files.string() + ".py") << kind.program;
  ::chmod((files.string() + ".py").c_str(), 0644);
  const std::string script = "P=" + files.string() + "; " + kind.script;
  pid_t held = -1;
  switch (kind.who) {
    case Who::user:
      held = holder(owner_, script, drive.mountPoint.string());
      break;
    case Who::root:
      held = startAsRoot(script, drive.mountPoint.string());
      rootHolders_.push_back(held);
      break;
    case Who::rootLoop: {
      const auto made = runCommand(systemTool("losetup"), {"--find", "--show", (drive.mountPoint / "kept.bin").string()});
      ASSERT_EQ(made.status, 0) << made.err;
      loop_ = lastLine(made.out);
      break;
    }
  }
  if (kind.who != Who::rootLoop) {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(files.string() + ".ready"); }, 30s))
        << kind.name << ": the holder never got hold of the drive";
  }

  const auto forced = detach(owner_, drive.device, true);
  const bool readAfter = blockReads(drive.device, 128 << 20);
  const bool released = backingFileOf(drive.device).empty();
  const bool ended = held > 0 && !processRuns(held);
  const std::string named = std::string("kavri-detach\tholds\t") + kind.namedAs + "\t" +
                            (kind.byPid ? std::to_string(held) : std::string("0")) + "\t" +
                            (kind.who == Who::rootLoop ? loop_ : std::string());
  const bool sealed = forced.out.find("kavri-detach\tsealed\n") != std::string::npos;
  std::cout << "holder table: " << kind.name << " | forced | status " << forced.status << " | " << lastLine(forced.err)
            << " | read after: " << (readAfter ? "yes" : "no") << " | loop released: " << (released ? "yes" : "no")
            << " | holder ended: " << (ended ? "yes" : "no") << " | sealed: " << (sealed ? "yes" : "no") << std::endl;
  EXPECT_EQ(forced.status, 16) << forced.out << forced.err;
  EXPECT_NE(forced.out.find(named), std::string::npos) << "not named as " << kind.namedAs << ": " << forced.out;
  EXPECT_TRUE(sealed) << forced.out;
  EXPECT_FALSE(readAfter) << kind.name << ": the drive still serves blocks it never served";
  EXPECT_FALSE(ended) << "a holder the detach could not see was ended";

  // Once the holder goes, the lock that keeps trying gets through.
  if (kind.who == Who::rootLoop) {
    EXPECT_EQ(runCommand(systemTool("losetup"), {"-d", loop_}).status, 0);
    loop_.clear();
  } else {
    ::kill(held, SIGKILL);
    EXPECT_TRUE(endsWithin(held, 30s));
  }
  const auto again = detach(owner_, drive.device, true);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  expectGone(drive, helper);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, UdisksRouteUnseenHolders, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<UnseenKind>& row) { return std::string(row.param.name); });

}  // namespace
