// An open drive whose disk fills up: the user hears of it when the drive's
// helper records its writes waiting for space, and again when they fail,
// not only at the lock. The tools' state folder is watched for real; what
// the listing says of each image is the fake volume manager's.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "RegistryKit/RegistryTestSupport.hpp"
#include "VaultKit/WriteTroubleWatcher.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class RefusedWrites : public RegistryTest {
 protected:
  DriveWriteTrouble trouble(std::size_t drive, bool failed, std::int64_t since, int error = ENOSPC) {
    DriveWriteTrouble t;
    t.failed = failed;
    t.error = error;
    t.errorText = error == EROFS ? "Read-only file system" : "No space left on device";
    t.since = since;
    t.mountPoints = {rig.item(drive)->mountPointURL()->string()};
    return t;
  }
  std::vector<std::string> told() { return rig.ui->notices(); }
};

// Fault: the app heard of a full disk only when a lock's write-back failed;
// while the drive's writes waited for space it said nothing.
TEST_F(RefusedWrites, EachNewRecordOfAnOpenDriveIsToldOnceAndOnlyForThatDrive) {
  addDrive("Work");
  addDrive("Other");
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  struct Step {
    std::vector<DriveWriteTrouble> listing;
    std::vector<std::string> told;  // what this step adds
  };
  const std::vector<Step> steps{
      {{trouble(0, false, 1000)}, {"Work: writesWaiting(1000)"}},
      {{trouble(0, false, 1000)}, {}},  // the same record again
      {{trouble(0, true, 1000)}, {"Work: writesFailed(1000; no space)"}},
      {{}, {}},  // cleared: writes go through again
      {{trouble(0, false, 2000), trouble(1, true, 2100, EROFS)},
       {"Work: writesWaiting(2000)", "Other: writesFailed(2100; Read-only file system)"}},
  };
  std::size_t before = told().size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.volumes->setWriteTroubles(steps[i].listing);
    rig.registry->handleWriteTroubleChange();
    rig.settle();
    const auto all = told();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), steps[i].told)
        << "step " << i;
    before = all.size();
  }
}

TEST_F(RefusedWrites, ALockedDriveIsToldNothing) {
  addDrive("Work");
  startRegistry();
  unlockDrive(0);
  auto record = trouble(0, false, 1000);
  rig.item(0)->lock();
  rig.settle();
  ASSERT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  rig.volumes->setWriteTroubles({record});
  rig.registry->handleWriteTroubleChange();
  rig.settle();
  for (const auto& notice : told()) EXPECT_EQ(notice.find("writes"), std::string::npos) << notice;
}

// The helper's record lands in the tools' state folder, made perhaps only
// after the app started, in an attachment folder made after that: the
// watcher follows both, and the registry asks the listing. The tools make
// the run-time folder that holds the state folder only at the first attach,
// so with no drive open at login it too is missing when the watcher starts.
class HelpersRecord : public RefusedWrites, public testing::WithParamInterface<bool> {};

TEST_P(HelpersRecord, InTheStateFolderReachesTheUser) {
  const bool runtimeFolderAtStart = GetParam();
  const fs::path stateFolder = dir.path() / "runtime" / "diskimages";
  if (runtimeFolderAtStart) fs::create_directories(stateFolder.parent_path());
  rig.parts.watchers.writeTrouble = [stateFolder](std::function<void()> onChange) {
    return std::make_shared<WriteTroubleWatcher>(std::move(onChange), stateFolder);
  };
  addDrive("Work");
  startRegistry();
  unlockDrive(0);
  rig.volumes->setWriteTroubles({trouble(0, false, 1000)});
  fs::create_directories(stateFolder / "a1b2");
  {
    std::ofstream temporary(stateFolder / "a1b2" / ".write-trouble.tmp");
    temporary << "waiting 28 1000\n";
  }
  fs::rename(stateFolder / "a1b2" / ".write-trouble.tmp", stateFolder / "a1b2" / "write-trouble");
  EXPECT_TRUE(rig.runUntil([&] { return rig.ui->saw("notify Work: writesWaiting(1000)"); }, std::chrono::seconds(60)))
      << testing::PrintToString(told());

  rig.volumes->setWriteTroubles({trouble(0, true, 1000)});
  fs::remove(stateFolder / "a1b2" / "write-trouble");
  EXPECT_TRUE(rig.runUntil([&] { return rig.ui->saw("notify Work: writesFailed(1000; no space)"); },
                           std::chrono::seconds(60)))
      << testing::PrintToString(told());
}

INSTANTIATE_TEST_SUITE_P(RefusedWrites, HelpersRecord, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           return row.param ? "RunTimeFolderPresentAtStart" : "RunTimeFolderMadeLater";
                         });

}  // namespace
