// A helper's pid handed to a new process after the helper ended: the handle
// taken before must not reach the newcomer. The kernel is made to reuse the
// pid through ns_last_pid, which only root may write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../ChildProcess.hpp"
#include "SystemKit/ProcessHandle.hpp"

namespace kavri {
namespace {

using test::waitingChild;

void endAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A new waiting child with the given pid, or -1 when other processes of the
// machine keep taking it first.
pid_t childWithPid(pid_t wanted) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << wanted - 1;
    }
    const pid_t pid = waitingChild();
    if (pid == wanted) return pid;
    endAndReap(pid);
  }
  return -1;
}

TEST(ProcessHandleRoot, APidGivenToANewProcessIsNeverSignalled) {
  const pid_t first = waitingChild();
  ASSERT_GT(first, 1);
  const auto handle = ProcessHandle::open(first);
  ASSERT_TRUE(handle);
  endAndReap(first);

  const pid_t second = childWithPid(first);
  ASSERT_EQ(second, first) << "the kernel did not hand the pid out again";
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(handle->command(), std::nullopt);
  EXPECT_FALSE(handle->signal(SIGKILL));
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the newcomer was hit";
  endAndReap(second);
}

}  // namespace
}  // namespace kavri
