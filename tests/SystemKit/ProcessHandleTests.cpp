// A process held by a pidfd: checked and signalled while it runs, and never
// again once it has ended, whatever now holds its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "SystemKit/ProcessHandle.hpp"
#include "VolumeKit/ChildProcess.hpp"

namespace kavri {
namespace {

using test::waitingChild;

TEST(ProcessHandle, ChecksAndSignalsOnlyTheProcessItOpened) {
  const pid_t child = waitingChild();
  ASSERT_GT(child, 0);
  auto handle = ProcessHandle::open(child);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid(), child);
  EXPECT_TRUE(handle->running());
  // A fork carries this process's name.
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  EXPECT_EQ(handle->command(), name);

  ASSERT_TRUE(handle->signal(SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(handle->command(), std::nullopt);
  EXPECT_FALSE(handle->signal(SIGKILL));
}

TEST(ProcessHandle, OpensNoProcessForPidsThatNameNone) {
  for (const pid_t pid : {0, -1, -4242, 2147483647}) EXPECT_FALSE(ProcessHandle::open(pid)) << pid;
}

}  // namespace
}  // namespace kavri
