// A desktop user's own drive through the built tools: made, attached where
// the disk service chooses, written, detached and found again, with every
// tool and the helper running as that user and never as root.
#include <sys/stat.h>

#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

using UdisksRouteDrive = UserToolsTest;

// The tools' processes seen under any other user than the one given.
std::string foreignTools(const std::vector<SeenTool>& seen, uid_t user) {
  std::string out;
  for (const auto& tool : seen)
    for (const auto uid : tool.uids)
      if (uid != user) out += tool.program + " (pid " + std::to_string(tool.pid) + ") as uid " + std::to_string(uid) + "\n";
  return out;
}

bool saw(const std::vector<SeenTool>& seen, const std::string& program) {
  for (const auto& tool : seen)
    if (tool.program.rfind(program, 0) == 0) return true;
  return false;
}

TEST_F(UdisksRouteDrive, TheUsersDriveKeepsItsFileAcrossDetachAndNothingOfOursRunsAsRoot) {
  const auto bundle = create("mine", "KVRMINE");
  ASSERT_FALSE(HasFailure());
  struct stat made {};
  ASSERT_EQ(::stat(bundle.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, owner_.uid);

  ToolWatch attaching;
  const auto drive = attach(owner_, bundle);
  const auto duringAttach = attaching.stop();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(saw(duringAttach, "hdiutil")) << "the watch never saw the attaching tool";
  EXPECT_EQ(foreignTools(duringAttach, owner_.uid), "");

  // Where the service chose, by the volume's name, and the user's own.
  EXPECT_EQ(drive.mountPoint, std::filesystem::path("/media") / owner_.name / "KVRMINE") << drive.result.out;
  EXPECT_TRUE(mountedAt(drive.mountPoint));
  ASSERT_EQ(drive.device.rfind("/dev/loop", 0), 0u) << drive.result.out;
  // The loop covers the container alone: no kernel partitions.
  const auto loopName = std::filesystem::path(drive.device).filename().string();
  EXPECT_FALSE(std::filesystem::exists("/sys/block/" + loopName + "/" + loopName + "p1"));
  // Read straight from the helper's image, in whole pages: the speed of the
  // administrator's loops.
  EXPECT_EQ(sysfsValue(drive.device, "loop/dio"), "1");
  EXPECT_EQ(sysfsValue(drive.device, "queue/logical_block_size"), "4096");
  // Set to clear itself by the time the attach answers, with its file
  // system holding it: it goes with the volume even if the service forgets it.
  EXPECT_EQ(sysfsValue(drive.device, "loop/autoclear"), "1");
  struct stat top {};
  ASSERT_EQ(::stat(drive.mountPoint.c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, owner_.uid);

  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].imagePath, bundle.string());
  const auto helper = listing[0].helperPid;
  EXPECT_TRUE(processRuns(helper));

  const auto note = pattern(1 << 20, 7);
  ToolWatch mounted;
  const auto wrote = writeAs(owner_, drive.mountPoint / "note.bin", note, true);
  const auto whileMounted = mounted.stop();
  ASSERT_TRUE(wrote.ok) << wrote.text;
  EXPECT_TRUE(saw(whileMounted, "kavri-diskimage")) << "the watch never saw the helper";
  EXPECT_EQ(foreignTools(whileMounted, owner_.uid), "");

  const auto detached = detach(owner_, drive.device);
  ASSERT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(mountedAt(drive.mountPoint));
  EXPECT_TRUE(eventually([&] { return !ownLoops().count(drive.device); }));
  EXPECT_TRUE(eventually([&] { return !processRuns(helper); }));
  EXPECT_TRUE(info(owner_).empty());

  const auto again = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto read = readAs(owner_, again.mountPoint / "note.bin");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_TRUE(read.text == note) << "the file came back changed (" << read.text.size() << " bytes)";
  const auto detachedAgain = detach(owner_, again.mountPoint.string());
  EXPECT_EQ(detachedAgain.status, 0) << detachedAgain.err;
  EXPECT_FALSE(mountedAt(again.mountPoint));
}

TEST_F(UdisksRouteDrive, TwoDrivesOfOneNameMountSideBySideAndNoMountPointCanBeChosen) {
  const auto first = create("first", "TWIN");
  const auto second = create("second", "TWIN");
  ASSERT_FALSE(HasFailure());

  // The service chooses: a mount point asked for is refused and nothing
  // stays attached.
  const auto asked = tool(owner_, {"hdiutil", "attach", "-stdinpass", "-plist", "-mountpoint",
                                   (folder_ / "here").string(), first.string()},
                          std::string("pass-word"));
  EXPECT_NE(asked.status, 0) << asked.out;
  EXPECT_TRUE(info(owner_).empty());

  const auto one = attach(owner_, first);
  const auto two = attach(owner_, second);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(one.mountPoint, std::filesystem::path("/media") / owner_.name / "TWIN");
  EXPECT_EQ(two.mountPoint, std::filesystem::path("/media") / owner_.name / "TWIN1");
  EXPECT_NE(one.device, two.device);
  EXPECT_EQ(info(owner_).size(), 2u);
  for (const auto* drive : {&two, &one}) {
    const auto detached = detach(owner_, drive->device);
    EXPECT_EQ(detached.status, 0) << detached.err;
    EXPECT_FALSE(mountedAt(drive->mountPoint));
  }
}

}  // namespace
