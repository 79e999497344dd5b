// The whole guard program, run as a real process under a real test parent,
// with stand-in disk tools: they record every call and list whatever the test
// wants, so the clean-up's rounds, pauses and stops can be followed exactly
// without root and without touching any real image.
#include "GuardTestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavri {
namespace {

using namespace guardtest;
namespace fs = std::filesystem;

// A copy of the guard in <root>/bin, whose disk tools are then found in
// <root>/libexec/kavri (next to an installed program, where the volume layer
// looks first).
class FakeTools {
 public:
  explicit FakeTools(const fs::path& root) : root_(root) {
    fs::create_directories(root / "bin");
    fs::create_directories(tools());
    fs::create_directories(state());
    fs::copy_file(guardExecutable(), guard());
    writeTool("hdiutil",
              "case \"$1\" in\n"
              "  info) cat \"$state/info.plist\" ;;\n"
              "  detach)\n"
              "    [ -p \"$state/gate\" ] && cat \"$state/gate\" >/dev/null\n"
              "    echo 'hdiutil: detach failed - Resource busy' >&2; exit 16 ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
    writeTool("qlmanage", "exit 0\n");
    writeTool("diskutil", "exit 1\n");
    listNothing();
  }

  // A detach still held at the gate (a test that failed early) is let go, so
  // no stand-in tool stays blocked after the test.
  ~FakeTools() {
    const fs::path gate = state() / "gate";
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    ::unlink(gate.c_str());
    if (fd >= 0) ::close(fd);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  fs::path guard() const { return root_ / "bin" / "KavriGuard"; }

  void listNothing() { writeInfo(""); }

  // One drive image of this user that no detach ever frees.
  void listStuckDrive() {
    const fs::path drive = root_ / "drives" / "0f6b3c52-8d1e-4c2a-9a57-3c0d8e1f2b47.kavri";
    fs::create_directories(drive / "container.sparsebundle");
    std::ofstream(drive / "header.json") << "{}";
    writeInfo("<dict><key>image-path</key><string>" + (drive / "container.sparsebundle").string() +
              "</string><key>owner-uid</key><integer>" + std::to_string(::getuid()) +
              "</integer><key>system-entities</key><array><dict><key>dev-entry</key>"
              "<string>/dev/kavri-test-nonexistent0</string></dict></array></dict>");
  }

  // Detaches block until `openGate`.
  void closeGate() { ASSERT_EQ(::mkfifo((state() / "gate").c_str(), 0600), 0); }
  // Once a detach waits there: opening the write end without blocking only
  // succeeds while a reader has it open.
  void openGate() {
    const fs::path gate = state() / "gate";
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    fs::remove(gate);
    ::close(fd);
  }

  // Every call so far: "<tool> <arguments>" of the given guard, in order.
  std::vector<std::string> calls(pid_t guard) const {
    std::vector<std::string> result;
    std::ifstream log(state() / "calls.log");
    std::string line;
    const std::string prefix = std::to_string(guard) + " ";
    while (std::getline(log, line)) {
      if (line.starts_with(prefix)) result.push_back(line.substr(prefix.size()));
    }
    return result;
  }
  std::size_t count(pid_t guard, const std::string& call) const {
    const auto all = calls(guard);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }
  // All calls of every guard, each prefixed with its guard's id.
  std::vector<std::string> allCalls() const {
    std::vector<std::string> result;
    std::ifstream log(state() / "calls.log");
    for (std::string line; std::getline(log, line);) result.push_back(line);
    return result;
  }

 private:
  fs::path tools() const { return root_ / "libexec" / "kavri"; }
  fs::path state() const { return root_ / "state"; }

  void writeTool(const std::string& name, const std::string& body) {
    const fs::path path = tools() / name;
    std::ofstream(path) << "#!/bin/sh\nstate='" << state().string() << "'\n"
                        << "echo \"$PPID " << name << " $*\" >> \"$state/calls.log\"\n"
                        << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  void writeInfo(const std::string& images) {
    const fs::path temporary = state() / "info.plist.tmp";
    std::ofstream(temporary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             << "<key>images</key><array>" << images << "</array></dict></plist>\n";
    fs::rename(temporary, state() / "info.plist");
  }

  fs::path root_;
};

const std::string info = "hdiutil info -plist";
const std::string detach = "hdiutil detach /dev/kavri-test-nonexistent0 -force";
const std::string qlReset = "qlmanage -r cache";

class GuardProgram : public ::testing::Test {
 protected:
  void SetUp() override { becomeSubreaper(); }

  TempHome home;
  FakeTools tools{home.root() / "install"};
  ProcessReaper reaper;

  GuardFamily start(const std::string& format = "plain") {
    GuardFamily family = startGuardFamily(reaper, home, tools.guard(), format);
    // Holding the lock means it has passed its first steps and now waits for
    // its parent.
    EXPECT_TRUE(eventually([&] { return holdsFlock(family.guard, home.guardLock()); }));
    return family;
  }

  void expectTerminateIgnoredUntilTheParentExits(const std::string& format);

  bool called(pid_t guard, const std::vector<std::string>& prefix) {
    return eventually([&] {
      const auto calls = tools.calls(guard);
      return calls.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), calls.begin());
    });
  }
};

// An attach of the application's may still complete after it went: the
// guard ends at the second empty listing, a few seconds after the first.
TEST_F(GuardProgram, ParentQuittingWithNothingAttachedEndsTheGuardAfterASecondEmptyListing) {
  GuardFamily family = start("plus");
  EXPECT_TRUE(tools.calls(family.guard).empty()) << "cleaned while the parent runs";

  quitParent(family);
  EXPECT_EQ(timedWaitExit(family.guard, 20s, "quit_to_guard_exit_ms"), 0);
  EXPECT_EQ(tools.calls(family.guard), (std::vector<std::string>{info, info, qlReset}));
}

void GuardProgram::expectTerminateIgnoredUntilTheParentExits(const std::string& format) {
  tools.listStuckDrive();
  GuardFamily family = start(format);
  EXPECT_TRUE(ignoresSignal(family.guard, SIGTERM));
  EXPECT_TRUE(ignoresSignal(family.guard, SIGHUP));
  EXPECT_TRUE(ignoresSignal(family.guard, SIGINT));
  ::kill(family.guard, SIGTERM);
  ::kill(family.guard, SIGHUP);
  ::kill(family.guard, SIGINT);
  EXPECT_FALSE(endsWithin(family.guard, 300ms));

  crashParent(family);
  // A remembered terminate would stop the clean-up at its first check, after
  // one round; a second round shows it was dropped.
  EXPECT_TRUE(called(family.guard, {info, detach, info, info, detach}));
  ::kill(family.guard, SIGTERM);
  EXPECT_EQ(waitExit(family.guard, 20s), 0);
}

TEST_F(GuardProgram, TerminateBeforeTheParentExitsIsIgnored) {
  // Also when the guard was started with the signals blocked: a blocked signal
  // stays pending even while ignored, and a terminate kept blocked would
  // never reach the clean-up.
  for (const std::string format : {"plain", "blocked"}) {
    SCOPED_TRACE(format);
    expectTerminateIgnoredUntilTheParentExits(format);
  }
}

TEST_F(GuardProgram, TerminateDuringTheCleanupStopsItAtTheNextCheck) {
  tools.listStuckDrive();
  GuardFamily family = start();
  crashParent(family);
  ASSERT_TRUE(called(family.guard, {info, detach, info}));  // first round done: pausing

  ::kill(family.guard, SIGTERM);
  EXPECT_EQ(timedWaitExit(family.guard, 20s, "terminate_to_guard_exit_ms"), 0);
  EXPECT_EQ(tools.calls(family.guard), (std::vector<std::string>{info, detach, info, qlReset}));
}

TEST_F(GuardProgram, ARunningApplicationStopsTheCleanupAfterTheRoundInProgress) {
  tools.listStuckDrive();
  tools.closeGate();
  GuardFamily family = start();
  crashParent(family);
  ASSERT_TRUE(called(family.guard, {info, detach}));  // the detach now hangs at the gate

  // A new application instance: an exclusive whole-file record lock, taken by
  // a process other than the guard (this one).
  const int fd = ::open(home.appInstanceLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  tools.openGate();

  EXPECT_EQ(waitExit(family.guard, 20s), 0);
  // The round in progress ends with its listing; no further detach follows.
  EXPECT_EQ(tools.calls(family.guard), (std::vector<std::string>{info, detach, info, qlReset}));
  ::close(fd);
}

// The user's data folder removed under a guard whose drive will not let go
// (an account being deleted): no application can come back to a lock file
// that is gone, so the guard ends after the round it is in rather than
// retrying for ever, and holds up nothing that waits for the user's
// processes to end.
TEST_F(GuardProgram, AVanishedInstanceLockEndsTheCleanupAfterTheRoundInProgress) {
  tools.listStuckDrive();
  GuardFamily family = start();
  ASSERT_TRUE(fs::exists(home.appInstanceLock())) << "the test parent keeps the lock file as the application does";
  crashParent(family);
  ASSERT_TRUE(called(family.guard, {info, detach, info}));  // first round done: pausing

  fs::remove_all(home.dataHome());
  EXPECT_EQ(timedWaitExit(family.guard, 20s, "lock_gone_to_guard_exit_ms"), 0);
  EXPECT_EQ(tools.calls(family.guard), (std::vector<std::string>{info, detach, info, qlReset}));
}

TEST_F(GuardProgram, ASecondGuardWaitsForTheFirstToEnd) {
  tools.listStuckDrive();
  tools.closeGate();
  GuardFamily first = start();
  crashParent(first);
  ASSERT_TRUE(called(first.guard, {info, detach}));  // cleaning, held at the gate

  GuardFamily second = startGuardFamily(reaper, home, tools.guard());
  EXPECT_TRUE(eventually([&] { return waitsForFlock(second.guard, home.guardLock()); }));

  tools.listNothing();
  tools.openGate();
  EXPECT_EQ(waitExit(first.guard, 20s), 0);

  // Now it holds the lock and waits for its own parent, which still runs.
  EXPECT_TRUE(eventually([&] { return holdsFlock(second.guard, home.guardLock()); }));
  EXPECT_FALSE(endsWithin(second.guard, 300ms));
  EXPECT_TRUE(tools.calls(second.guard).empty()) << "cleaned while its parent runs";

  quitParent(second);
  EXPECT_EQ(waitExit(second.guard, 20s), 0);
  const auto all = tools.allCalls();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), std::to_string(second.guard) + " " + qlReset);
  EXPECT_EQ(tools.calls(second.guard), (std::vector<std::string>{info, info, qlReset}));
}

}  // namespace
}  // namespace kavri
