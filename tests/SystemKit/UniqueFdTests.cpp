#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "SystemKit/UniqueFd.hpp"

namespace kavri {
namespace {

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoesAway) {
  int raw = -1;
  {
    UniqueFd fd(openNull());
    raw = fd.get();
    ASSERT_TRUE(fd);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MovingHandsTheDescriptorOverAndClosesTheOneReplaced) {
  UniqueFd first(openNull());
  UniqueFd second(openNull());
  const int kept = first.get();
  const int replaced = second.get();
  second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
  EXPECT_EQ(second.get(), kept);
  EXPECT_TRUE(isOpen(kept));
  EXPECT_FALSE(isOpen(replaced));

  UniqueFd third(std::move(second));
  EXPECT_EQ(third.get(), kept);
  third = std::move(third);  // NOLINT: assigning to itself must neither close nor drop it
  EXPECT_EQ(third.get(), kept);
  EXPECT_TRUE(isOpen(kept));
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndResetClosesOnce) {
  UniqueFd fd(openNull());
  const int raw = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(isOpen(raw));
  fd.reset(raw);
  EXPECT_EQ(fd.get(), raw);
  fd.reset(raw);  // taking the same descriptor again keeps it open
  EXPECT_TRUE(isOpen(raw));
  fd.reset();
  EXPECT_FALSE(fd);
  EXPECT_FALSE(isOpen(raw));
  fd.reset();  // nothing held: nothing closed
  EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace kavri
