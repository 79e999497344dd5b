// The tools' side of their contract with the callers: each kind of failure
// leaves a tool with a status of its own, which names the kind again.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ios>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/ToolMain.hpp"
#include "FenwardenCore/ToolContract.hpp"

using namespace kavri::diskimage;
namespace contract = kavri::ToolContract;

namespace {

// The status the tool frame ends with when its body does what `body` does.
int statusOfRun(const std::function<int()>& body) {
  char name[] = "tool";
  char* argv[] = {name, nullptr};
  return runTool("tool", 1, argv, [&](const std::vector<std::string>&) { return body(); });
}

}  // namespace

TEST(DiskImageToolStatus, EachKindHasAStatusOfItsOwnThatNamesItAgain) {
  std::set<int> seen;
  for (const auto kind : contract::allErrorKinds) {
    const int status = contract::statusOf(kind);
    SCOPED_TRACE(status);
    EXPECT_TRUE(seen.insert(status).second) << "shared by two kinds";
    EXPECT_EQ(contract::kindOf(status), kind);
    // Never success or a check's finding, and never a status a shell gives
    // a program that could not run or that a signal ended.
    EXPECT_NE(status, contract::status::success);
    EXPECT_NE(status, contract::status::damaged);
    EXPECT_GT(status, 0);
    EXPECT_LT(status, 126);
  }
  // Statuses that are no failure of a kind name none.
  for (const int status : {contract::status::success, contract::status::damaged, 3, 126, 127, 128 + 9, 255, -1})
    EXPECT_EQ(contract::kindOf(status), std::nullopt) << status;
}

// The statuses that callers, scripts and tests already rely on stay as they
// were.
TEST(DiskImageToolStatus, TheEstablishedStatusesStay) {
  using Kind = contract::ErrorKind;
  const std::map<Kind, int> kept{
      {Kind::failed, 1},
      {Kind::usage, 2},
      {Kind::busy, 16},
      {Kind::noLoopDevice, 19},
      {Kind::fileSystemDamaged, 65},
      {Kind::serviceStopped, 69},
      {Kind::serviceMissing, 70},
      {Kind::syncFailed, 74},
  };
  for (const auto& [kind, status] : kept) EXPECT_EQ(contract::statusOf(kind), status);
  EXPECT_EQ(contract::status::damaged, 8);
}

TEST(DiskImageToolStatus, TheToolFrameEndsWithTheStatusOfWhatFailed) {
  for (const auto kind : contract::allErrorKinds) {
    EXPECT_EQ(contract::kindOf(statusOfRun([&]() -> int { throw DiskImageError(kind, "it failed"); })), kind)
        << contract::statusOf(kind);
  }
  // A file system call of the standard library is told by its errno, as
  // the tools' own calls are; anything else is a plain failure.
  const auto filesystemError = [](int error) {
    return [error]() -> int {
      throw std::filesystem::filesystem_error("cannot remove", "/m", std::error_code(error, std::generic_category()));
    };
  };
  EXPECT_EQ(statusOfRun(filesystemError(EBUSY)), contract::status::busy);
  EXPECT_EQ(statusOfRun(filesystemError(ENOENT)), contract::status::notFound);
  EXPECT_EQ(statusOfRun(filesystemError(EACCES)), contract::status::failure);
  EXPECT_EQ(statusOfRun([]() -> int { throw std::system_error(EBUSY, std::system_category(), "umount"); }),
            contract::status::busy);
  EXPECT_EQ(statusOfRun([]() -> int { throw std::system_error(std::make_error_code(std::io_errc::stream)); }),
            contract::status::failure);
  EXPECT_EQ(statusOfRun([]() -> int { throw std::runtime_error("Resource busy"); }), contract::status::failure);
  // A status the body chose (a check's finding) passes unchanged.
  EXPECT_EQ(statusOfRun([] { return contract::status::damaged; }), contract::status::damaged);
}

TEST(DiskImageToolStatus, AFailedSystemCallIsToldByItsErrno) {
  const std::map<int, ErrorKind> cases{
      {EBUSY, ErrorKind::busy}, {ENOENT, ErrorKind::notFound}, {EACCES, ErrorKind::failed}, {EIO, ErrorKind::failed}};
  for (const auto& [error, kind] : cases) {
    try {
      throwSystemError("cannot open /x", error);
    } catch (const DiskImageError& thrown) {
      EXPECT_EQ(thrown.kind(), kind) << error;
      EXPECT_EQ(std::string(thrown.what()), "cannot open /x: " + errnoText(error));
    }
  }
}
