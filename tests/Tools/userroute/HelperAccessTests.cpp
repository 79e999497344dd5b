// The helper installed root:kavri 0750: a user outside group kavri is told
// that only members may run it, and how to join; a member may run it.
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include "DiskImageCore/helper/HelperAccess.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using UdisksRouteHelperAccess = UserToolsTest;

TEST_F(UdisksRouteHelperAccess, OnlyMembersOfGroupKavriMayRunTheInstalledHelper) {
  const auto outsider = userNamed("KAVRI_SCRATCH_OUTSIDER");
  ASSERT_TRUE(outsider);
  const group* kavri = ::getgrnam("kavri");
  ASSERT_NE(kavri, nullptr);
  // As the package installs it, in a folder everyone may enter.
  const auto folder = folder_.parent_path() / (folder_.filename().string() + "-installed");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const auto helper = folder / "kavri-diskimage-helper";
  std::filesystem::copy_file(std::string(KAVRI_LIBEXEC_BUILD_DIR) + "/kavri-diskimage-helper", helper);
  ASSERT_EQ(::chown(helper.c_str(), 0, kavri->gr_gid), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 0750), 0);

  const auto check = [&](const User& user) {
    return runAs(user, [helper] {
      requireHelperRunnable(helper);
      return std::string("may run it");
    });
  };
  const auto byOutsider = check(*outsider);
  EXPECT_FALSE(byOutsider.ok);
  EXPECT_NE(byOutsider.text.find("only members of group kavri may run the disk-image helper"), std::string::npos)
      << byOutsider.text;
  EXPECT_NE(byOutsider.text.find("sudo adduser " + outsider->name + " kavri"), std::string::npos) << byOutsider.text;
  const auto byMember = check(owner_);
  EXPECT_TRUE(byMember.ok) << byMember.text;
}

}  // namespace
