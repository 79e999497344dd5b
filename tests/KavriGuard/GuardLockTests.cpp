/*
 * Checks the file lock that keeps guards one at a time: how its file is created, how a second
 * holder waits, and what acquire returns. A successful acquire gives an open descriptor that holds
 * the lock until closed; a failure gives a negative number.
 */
#include "KavriGuard/GuardLock.hpp"

#include "GuardTestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace kavri {
namespace {

using namespace guardtest;

TEST(GuardLock, CreatesTheFolderAndAPrivateEmptyFile) {
  TempHome home;
  const auto lock = home.guardLock();
  const int fd = GuardLock::acquire(lock);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_TRUE(holdsFlock(::getpid(), lock));
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a tool started by the guard would hold the lock";
  ::close(fd);
}

TEST(GuardLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  TempHome home;
  const auto lock = home.guardLock();
  const int first = GuardLock::acquire(lock);
  ASSERT_GE(first, 0);

  // flock belongs to the open file, so a second open in this process
  // contends just as a second guard would.
  auto second = std::async(std::launch::async, [&] { return GuardLock::acquire(lock); });
  // Waits until the block is visible before the first is closed; otherwise the second might simply
  // arrive late and never contend.
  EXPECT_TRUE(eventually([&] { return waitsForFlock(::getpid(), lock); })) << "second acquire never blocked";
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  ::close(first);
  const int secondFD = second.get();
  EXPECT_GE(secondFD, 0);
  EXPECT_TRUE(holdsFlock(::getpid(), lock));
  ::close(secondFD);
}

TEST(GuardLock, AnExistingFileIsReusedUnchanged) {
  TempHome home;
  std::filesystem::create_directories(home.productFolder());
  { std::ofstream(home.guardLock()) << "left by an older guard"; }
  const int fd = GuardLock::acquire(home.guardLock());
  ASSERT_GE(fd, 0);
  // "left by an older guard" is 22 characters, so an unchanged size shows the file was not
  // truncated.
  EXPECT_EQ(std::filesystem::file_size(home.guardLock()), 22U);
  ::close(fd);
}

TEST(GuardLock, AnUnopenableFileGivesNoDescriptor) {
  TempHome home;
  // The product folder's place is taken by a file: nothing can be created.
  { std::ofstream(home.root() / "data") << "x"; }
  EXPECT_LT(GuardLock::acquire(home.guardLock()), 0);
}

}  // namespace
}  // namespace kavri
