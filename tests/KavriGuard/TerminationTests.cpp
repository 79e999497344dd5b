#include "KavriGuard/ShouldContinue.hpp"
#include "KavriGuard/TerminationSignals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kavri {
namespace {

// Signal dispositions are process-wide: each case runs in a child of its own
// and reports through its exit status (0 = as expected; a death by signal
// shows as 128 + the signal).
int inChild(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TerminationSignals, HangUpInterruptAndTerminateAreIgnoredAtFirst) {
  EXPECT_EQ(inChild([] {
              TerminationSignals::ignoreAll();
              for (int s : {SIGTERM, SIGHUP, SIGINT}) ::raise(s);
              return true;
            }),
            0);
}

TEST(TerminationSignals, OnceObservedTerminateSetsTheFlagAndTheOthersStayIgnored) {
  EXPECT_EQ(inChild([] {
              TerminationSignals::ignoreAll();
              TerminationFlag flag;
              TerminationSignals::observeTerminate(flag);
              if (flag.value()) return false;
              ::raise(SIGHUP);
              ::raise(SIGINT);
              if (flag.value()) return false;
              ::raise(SIGTERM);
              return flag.value();
            }),
            0);
}

TEST(TerminationSignals, ATerminateWhileIgnoredIsNotRememberedLater) {
  // A terminate sent while the guard waits for its parent must not stop the
  // clean-up that follows.
  EXPECT_EQ(inChild([] {
              TerminationSignals::ignoreAll();
              ::kill(::getpid(), SIGTERM);
              TerminationFlag flag;
              TerminationSignals::observeTerminate(flag);
              return !flag.value();
            }),
            0);
}

TEST(TerminationSignals, ABlockInheritedFromTheStarterIsLifted) {
  // Started with the three signals blocked (a launcher on a thread that blocks
  // them): a blocked signal stays pending even while ignored, so without the
  // unblock a terminate from the wait would hit the clean-up, and a terminate
  // during the clean-up would never be seen.
  EXPECT_EQ(inChild([] {
              sigset_t three;
              sigemptyset(&three);
              for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&three, s);
              ::sigprocmask(SIG_BLOCK, &three, nullptr);
              ::raise(SIGTERM);  // pending from before the guard's own start-up

              TerminationSignals::ignoreAll();
              for (int s : {SIGTERM, SIGHUP, SIGINT}) ::kill(::getpid(), s);
              sigset_t state;
              ::sigprocmask(SIG_BLOCK, nullptr, &state);
              for (int s : {SIGTERM, SIGHUP, SIGINT}) {
                if (sigismember(&state, s)) return false;
              }
              ::sigpending(&state);
              for (int s : {SIGTERM, SIGHUP, SIGINT}) {
                if (sigismember(&state, s)) return false;
              }

              TerminationFlag flag;
              TerminationSignals::observeTerminate(flag);
              if (flag.value()) return false;
              ::kill(::getpid(), SIGTERM);
              return flag.value();
            }),
            0);
}

TEST(ShouldContinue, StopsOnTerminationARunningApplicationOrAVanishedLockFile) {
  struct Case {
    bool terminating;
    bool lockPresent;
    bool appRunning;
    bool keepGoing;
    int presenceProbes;
    int runningProbes;
  };
  const Case cases[] = {
      {false, true, false, true, 1, 1},
      {false, true, true, false, 1, 1},
      {false, false, false, false, 1, 0},
      {true, true, false, false, 0, 0},
      {true, true, true, false, 0, 0},
      {true, false, false, false, 0, 0},
  };
  const std::filesystem::path lock = "/somewhere/Kavri/.kavri-single-instance.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminating << c.lockPresent << c.appRunning);
    TerminationFlag flag;
    if (c.terminating) flag.set();
    int presenceProbes = 0;
    int runningProbes = 0;
    const auto shouldContinue = makeShouldContinue(
        flag, lock,
        [&](const std::filesystem::path& asked) {
          ++runningProbes;
          EXPECT_EQ(asked, lock);
          return c.appRunning;
        },
        [&](const std::filesystem::path& asked) {
          ++presenceProbes;
          EXPECT_EQ(asked, lock);
          return c.lockPresent;
        });
    EXPECT_EQ(shouldContinue(), c.keepGoing);
    EXPECT_EQ(presenceProbes, c.presenceProbes);
    EXPECT_EQ(runningProbes, c.runningProbes);
  }
}

// Only a file that is really gone counts as gone.
TEST(ShouldContinue, LockFilePresenceTable) {
  const auto folder = std::filesystem::temp_directory_path() / ("kavri-lock-presence-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "lock");
  std::filesystem::create_symlink(folder / "elsewhere", folder / "dangling");
  std::ofstream(folder / "plain-file");
  const struct {
    std::filesystem::path path;
    bool present;
  } cases[] = {
      {folder / "lock", true},
      {folder / "dangling", true},
      {folder / "missing", false},
      {folder / "missing-folder" / "lock", false},
      {folder / "plain-file" / "lock", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lockFilePresent(c.path), c.present) << c.path;
  std::filesystem::remove_all(folder);
}

TEST(ShouldContinue, ReadsTheFlagAtEachCall) {
  TerminationFlag flag;
  const auto shouldContinue = makeShouldContinue(
      flag, "lock", [](const std::filesystem::path&) { return false; },
      [](const std::filesystem::path&) { return true; });
  EXPECT_TRUE(shouldContinue());
  flag.set();
  EXPECT_FALSE(shouldContinue());
}

}  // namespace
}  // namespace kavri
