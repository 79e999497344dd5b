// The probe a detach makes of a helper: answered or not, it never holds
// its caller past the limit and a second.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DiskImageCore/helper/HelperProbe.hpp"
#include "ToolTestSupport.hpp"

using namespace kavri::diskimage;
using namespace std::chrono_literals;

TEST(DiskImageHelperProbe, AReadThatReturnsIsAnAnswerWhateverItsResult) {
  test::TempDir dir;
  test::writeAll(dir / "image", std::string(8192, 'x'));
  bool silent = false;
  EXPECT_TRUE(helperAnswers(dir / "image", 10s, [&] { silent = true; }));
  // A helper that is gone answers at once, with an error.
  EXPECT_TRUE(helperAnswers(dir / "missing", 10s, [&] { silent = true; }));
  EXPECT_FALSE(silent);
}

TEST(DiskImageHelperProbe, AReadThatWaitsIsSilenceAndTheWaitIsEnded) {
  test::TempDir dir;
  // Opening a FIFO that has no writer waits, as a read of a stopped helper does.
  ASSERT_EQ(::mkfifo((dir / "image").c_str(), 0600), 0);
  bool silent = false;
  EXPECT_FALSE(helperAnswers(dir / "image", 100ms, [&] {
    silent = true;
    // What cutting the connection does for a helper: the waiting read ends.
    const int writer = ::open((dir / "image").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }));
  EXPECT_TRUE(silent);
}
