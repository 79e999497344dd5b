// The welcome file of a new drive: written once the volume is mounted, never
// over an existing file, and not at all when the drive does not mount in time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RegistryKit/RegistryTestSupport.hpp"
#include "RegistryKit/VaultReadme.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Readme : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.make();
    DriveFixture fixture(Policy{});
    item = rig.registry->makeItem(VaultLayout(dir.path() / "d.kavri"), fixture.header);
    fs::create_directories(volume);
  }
  void start() {
    VaultReadme::writeWhenMounted(item, rig.executor, rig.clock, [this](auto root) {
      answered = true;
      answer = root;
    });
  }
  // Lets time pass in the operation's own steps.
  void pass(std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += 100ms) {
      rig.clock->advance(100ms);
      rig.settle();
    }
  }
  fs::path file() const { return volume / std::string(VaultReadme::fileName); }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir;
  RegistryRig rig{dir.path()};
  fs::path volume = dir.path() / "volume";
  VaultItemPtr item;
  bool answered = false;
  std::optional<fs::path> answer;
};

}  // namespace

TEST_F(Readme, AMountedDriveGetsTheFileAtOnce) {
  item->state.set(VaultState::Unlocked{{volume, std::nullopt}});
  start();
  rig.settle();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, volume);
  const std::string text = content();
  EXPECT_EQ(text.size(), 1123u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  EXPECT_TRUE(text.ends_with("You can safely delete this file."));
  EXPECT_TRUE(text.starts_with("========================================\nWELCOME TO YOUR KAVRI DRIVE\n"));
  // Where a Linux desktop shows the icon, and no other system's places.
  EXPECT_NE(text.find("\nLinux: panel (system tray) > Lock KAVRI Drive\n"), std::string::npos);
  EXPECT_NE(text.find("\nLinux: panel (system tray) > Manage > Add a key\n"), std::string::npos);
  for (const char* elsewhere : {"Windows", "macOS", "Menu bar"})
    EXPECT_EQ(text.find(elsewhere), std::string::npos) << elsewhere;
}

TEST_F(Readme, ADriveThatMountsLaterGetsItAtTheNextLook) {
  start();
  pass(3000ms);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(fs::exists(file()));
  item->state.set(VaultState::GracePeriod{{volume, std::nullopt}});
  pass(200ms);
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, volume);
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(Readme, ADriveThatDoesNotMountWithinFiftyLooksGetsNothing) {
  start();
  pass(9900ms);
  EXPECT_FALSE(answered) << "the fiftieth look's pause is still running";
  pass(100ms);
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, std::nullopt);
  item->state.set(VaultState::Unlocked{{volume, std::nullopt}});
  pass(1000ms);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Readme, AnExistingFileIsLeftUntouched) {
  std::ofstream(file()) << "mine";
  item->state.set(VaultState::Unlocked{{volume, std::nullopt}});
  start();
  rig.settle();
  EXPECT_TRUE(answered);
  EXPECT_EQ(content(), "mine");
}

// The clock's queue holds the watch between looks: were the watch to hold
// the clock in turn, neither would ever be freed once the application let go.
TEST_F(Readme, AWatchStillLookingLetsItsClockAndExecutorGo) {
  auto executor = ManualExecutor::create();
  auto clock = ManualClock::create();
  VaultReadme::writeWhenMounted(item, executor, clock, [](auto) {});
  ASSERT_EQ(clock->scheduledCount(), 1u) << "the next look waits on the clock";
  const std::weak_ptr<ManualExecutor> executorGone = executor;
  const std::weak_ptr<ManualClock> clockGone = clock;
  executor.reset();
  clock.reset();
  EXPECT_TRUE(executorGone.expired());
  EXPECT_TRUE(clockGone.expired());
}
