#include "KavriGuard/ParentWait.hpp"

#include "GuardTestSupport.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kavri {
namespace {

using namespace guardtest;

// A stand-in parent P and its child W. W waits for one byte on `go`, runs the
// wait under test with P's id, then writes one byte to `done`.
struct Family {
  pid_t parent = -1;
  pid_t waiter = -1;
  int go = -1;
  int done = -1;
};

Family startFamily(const std::function<void(pid_t parent)>& wait) {
  int go[2], done[2], report[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe");
  Family family;
  family.parent = ::fork();
  if (family.parent == 0) {
    const pid_t self = ::getpid();
    const pid_t waiter = ::fork();
    if (waiter == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      wait(self);
      ::_exit(::write(done[1], "x", 1) == 1 ? 0 : 1);
    }
    if (::write(report[1], &waiter, sizeof waiter) != sizeof waiter) ::_exit(1);
    for (;;) ::pause();
  }
  if (::read(report[0], &family.waiter, sizeof family.waiter) != sizeof family.waiter)
    throw std::runtime_error("no waiter");
  for (int fd : {go[0], done[1], report[0], report[1]}) ::close(fd);
  family.go = go[1];
  family.done = done[0];
  return family;
}

bool doneWithin(const Family& family, std::chrono::milliseconds timeout) {
  pollfd entry{family.done, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

void release(const Family& family) { ASSERT_EQ(::write(family.go, "g", 1), 1); }

void killParent(const Family& family) {
  ::kill(family.parent, SIGKILL);
  int status = 0;
  ::waitpid(family.parent, &status, 0);
}

class ParentWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { becomeSubreaper(); }
  ProcessReaper reaper;
};

TEST_F(ParentWaitTest, WakesWhenTheParentIsKilledNotBefore) {
  // Both ways of waiting: the process descriptor, and the getppid() poll used
  // when no descriptor can be had.
  const std::function<void(pid_t)> waits[] = {
      [](pid_t parent) { ParentWait::untilParentExits(parent); },
      [](pid_t parent) { ParentWait::pollUntilReparented(parent, ParentWait::pollInterval); },
  };
  for (const auto& wait : waits) {
    const Family family = startFamily(wait);
    reaper.add(family.waiter);
    reaper.add(family.parent);
    release(family);
    EXPECT_FALSE(doneWithin(family, 300ms)) << "returned while the parent still runs";
    killParent(family);
    EXPECT_TRUE(doneWithin(family, 10s));
  }
}

TEST_F(ParentWaitTest, ReturnsAtOnceWhenTheParentIsAlreadyGone) {
  const Family family = startFamily([](pid_t parent) { ParentWait::untilParentExits(parent); });
  reaper.add(family.waiter);
  killParent(family);  // reaped: the id names no process any more
  release(family);
  EXPECT_TRUE(doneWithin(family, 10s));
}

TEST_F(ParentWaitTest, ReturnsAtOnceWhenTheParentIsADeadButUnreapedProcess) {
  const Family family = startFamily([](pid_t parent) { ParentWait::untilParentExits(parent); });
  reaper.add(family.waiter);
  reaper.add(family.parent);
  ::kill(family.parent, SIGKILL);  // a zombie: the id still opens, but is no longer the parent
  ASSERT_TRUE(endsWithin(family.parent, 10s));
  release(family);
  EXPECT_TRUE(doneWithin(family, 10s));
}

TEST_F(ParentWaitTest, AnIdThatNamesALiveProcessOtherThanTheParentDoesNotBlock) {
  // As after the parent died and its id was reused: the test process runs on,
  // but it is not the waiter's parent.
  const pid_t stranger = ::getpid();
  const Family family = startFamily([stranger](pid_t) { ParentWait::untilParentExits(stranger); });
  reaper.add(family.waiter);
  reaper.add(family.parent);
  release(family);
  EXPECT_TRUE(doneWithin(family, 10s));
}

}  // namespace
}  // namespace kavri
