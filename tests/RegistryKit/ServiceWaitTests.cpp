// A drive's unlock or lock that the disk service keeps waiting: the disk
// tool says so as it runs, and the user hears it for that drive, with how
// long at most it still waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "RegistryKit/RegistryTestSupport.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

class ServiceWait : public RegistryTest {
 protected:
  bool told(const std::string& notice) {
    const auto all = rig.ui->notices();
    return std::find(all.begin(), all.end(), notice) != all.end();
  }
};

// Fault: the tools' word that the disk service kept them waiting reached
// no one; the user saw nothing for up to half a minute.
TEST_F(ServiceWait, AnUnlockAndALockKeptWaitingSaySoForTheirDrive) {
  addDrive("Work");
  addDrive("Other");
  startRegistry();
  unlockDrive(1);
  rig.volumes->sayServiceWaits(28);
  unlockDrive(0);
  EXPECT_TRUE(told("Work: waitingForDiskService(unlock; 28)")) << testing::PrintToString(rig.ui->notices());
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(told("Work: waitingForDiskService(lock; 28)")) << testing::PrintToString(rig.ui->notices());
  for (const auto& notice : rig.ui->notices()) EXPECT_FALSE(notice.starts_with("Other: waiting")) << notice;
}

}  // namespace
