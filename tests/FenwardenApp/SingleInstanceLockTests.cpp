/*
 * Checks a lock file that one process at a time can hold, by taking the lock in the test process
 * and then asking for it again, there or in a forked child. No test releases a lock it took
 * itself, so each works on a path in a scratch folder. The child reports through its exit status,
 * which carries either a lock result or a yes or no.
 */
#include "FenwardenApp/SingleInstanceLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "AppTestSupport.hpp"
#include "VolumeKit/GuardCleanup.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Result = SingleInstanceLock::Result;

// Runs `body` in a child process and answers its exit status.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output the child copied from the test process,
  // which would otherwise run or print twice. Only the low eight bits of the answer reach the
  // parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 lies outside the range of exit statuses, 0 to 255, so a child killed by a signal can't pass
  // for an answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceLock, CreatesTheMissingFolderAndAPrivateFile) {
  const fs::path root = test::scratchFolder("instance");
  const fs::path lock = root / "missing" / "deeper" / ".kavri-single-instance.lock";
  EXPECT_EQ(SingleInstanceLock::acquire(lock), Result::acquired);
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SingleInstanceLock, AnotherProcessAndTheGuardSeeTheLock) {
  const fs::path lock = test::scratchFolder("instance") / ".kavri-single-instance.lock";
  ASSERT_EQ(SingleInstanceLock::acquire(lock), Result::acquired);
  // A second instance is refused.
  EXPECT_EQ(inChild([&] { return static_cast<int>(SingleInstanceLock::acquire(lock)); }),
            static_cast<int>(Result::heldByOther));
  // The guard's whole-file query, from another process, sees it.
  EXPECT_EQ(inChild([&] { return GuardCleanup::appIsRunning(lock) ? 1 : 0; }), 1);
}

// A classic record lock belongs to the process and goes when the process closes any descriptor of
// the file, even one that never locked it.
TEST(SingleInstanceLock, SurvivesClosingAnotherDescriptorOfTheFile) {
  const fs::path lock = test::scratchFolder("instance") / ".kavri-single-instance.lock";
  ASSERT_EQ(SingleInstanceLock::acquire(lock), Result::acquired);
  // A classic record lock would be dropped here, silently.
  const int other = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_EQ(inChild([&] { return GuardCleanup::appIsRunning(lock) ? 1 : 0; }), 1);
}

TEST(SingleInstanceLock, ASecondAcquireInTheSameProcessIsRefused) {
  const fs::path lock = test::scratchFolder("instance") / ".kavri-single-instance.lock";
  ASSERT_EQ(SingleInstanceLock::acquire(lock), Result::acquired);
  EXPECT_EQ(SingleInstanceLock::acquire(lock), Result::heldByOther);
}

TEST(SingleInstanceLock, AFileThatCannotBeOpenedRunsWithoutTheLock) {
  // A folder where the file should be: the open fails.
  const fs::path lock = test::scratchFolder("instance") / ".kavri-single-instance.lock";
  // The result is distinct from heldByOther, so a caller can tell a failed open from a running
  // instance.
  fs::create_directories(lock);
  EXPECT_EQ(SingleInstanceLock::acquire(lock), Result::unlocked);
}

TEST(SingleInstanceLock, NoLockAfterTheHolderEnds) {
  const fs::path lock = test::scratchFolder("instance") / ".kavri-single-instance.lock";
  EXPECT_EQ(inChild([&] { return static_cast<int>(SingleInstanceLock::acquire(lock)); }),
            static_cast<int>(Result::acquired));
  // inChild has waited for the child to end, and nothing released the lock explicitly: it went
  // with its process.
  EXPECT_FALSE(GuardCleanup::appIsRunning(lock));
  EXPECT_EQ(SingleInstanceLock::acquire(lock), Result::acquired);
}

}  // namespace
}  // namespace kavri
