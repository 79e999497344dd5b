// Both routes give a drive's file system the same read-ahead: the
// administrator's route sets it in the tools, the desktop user's through our
// udev rule.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "DiskImageCore/routes/DriveReadAhead.hpp"

namespace kavri::diskimage {
namespace {

TEST(DriveReadAhead, TheUdevRuleWidensTheUsersDrivesAsFarAsTheAdministratorsRouteDoes) {
  std::ifstream rules(KAVRI_TEST_SOURCE_DIR "/Resources/udev/60-kavri-loop.rules");
  ASSERT_TRUE(rules);
  const std::string text((std::istreambuf_iterator<char>(rules)), std::istreambuf_iterator<char>());
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex(R"(echo ([0-9]+) >\S*/bdi/read_ahead_kb)")));
  EXPECT_EQ(found[1].str(), kDriveReadAheadKiB);
}

}  // namespace
}  // namespace kavri::diskimage
