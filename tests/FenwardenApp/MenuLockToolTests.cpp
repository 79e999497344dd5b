// The menu's Lock as the application runs it, over the disk tool's answers
// (the recording stand-in for every tool): only a drive in use asks, and
// "Keep Unlocked" leaves it mounted where it was with nothing ended; every
// other failure of the detach is told in its own words and asks nothing.
#include <QApplication>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/LockQuestion.hpp"
#include "FenwardenApp/NoticeText.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/DetachFailures.hpp"
#include "VolumeKit/TestSupport.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// The words each notice would show, in order.
class RecordingNotifier final : public NotifierPort {
 public:
  // Keeps only the second half of the pair from noticeText; the first half is dropped, so tests
  // can compare the body alone.
  void post(const VaultNotice& notice, const std::string& vaultLabel) override {
    shown.push_back(noticeText(notice, vaultLabel).second);
  }
  std::vector<std::string> shown;
};

// Builds a listing of one attached image with one mounted device. The arguments go into the XML
// unescaped, so they must not contain characters such as & or <.
std::string infoListing(const std::string& image, const std::string& device, const std::string& mountPoint) {
  return test::plistDoc("<dict><key>images</key><array><dict><key>image-path</key><string>" + image +
                        "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>" + device +
                        "</string><key>mount-point</key><string>" + mountPoint +
                        "</string></dict></array></dict></array></dict>");
}

class MenuLockTools : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = test::scratchFolder("menu-lock-tools");
    const VaultLayout layout(folder / "Work.kavri");
    fs::create_directories(layout.containerURL());
    fs::create_directories(folder / "media/Work");
    // Kept as the expected place of the drive: the tests compare the final state with this path
    // and device, not just with being unlocked.
    mounted = MountPoint{folder / "media/Work", std::string(device)};
    // The drive's image is attached: the start adopts it as unlocked.
    tools.respond("hdiutil", infoListing(layout.containerURL().string(), device, mounted.path.string()));

    VaultRegistry::Parts parts = test::unwatchedParts();
    parts.executor = QtMainExecutor::create();
    parts.settings = std::make_shared<SettingsStore>(folder / "settings.json");
    parts.ui = makeQtUserInterface();
    // Must come after the whole ui has been assigned, which would otherwise put the Qt notifier
    // back and leave the recorder empty.
    parts.ui.notifier = notices;
    parts.volume = std::make_shared<HdiutilVolumeManager>();
    registry = VaultRegistry::create(std::move(parts));
    Header header;
    header.vaultID = "a1";
    header.label = "Work";
    item = registry->makeItem(layout, header);
    registry->vaults.set({item});
    bool adopted = false;
    item->coordinator()->reconcileOnLaunch(true, [&] { adopted = true; });
    // Waits for the callback as well as the state, since a test that began while the adoption was
    // still under way could have its lock mixed up with it.
    ASSERT_TRUE(test::processUntil([&] { return adopted && item->state.get().is<VaultState::Unlocked>(); }))
        << item->state.get().description();
  }

  // The order matters: an open question is dropped first and pending events run while the item and
  // registry still exist. The folder goes last, after the objects that work on it have been let
  // go.
  void TearDown() override {
    LockQuestion::resetForTesting();
    QApplication::processEvents();
    item.reset();
    registry.reset();
    fs::remove_all(folder);
  }

  std::vector<test::FakeTools::Call> detaches() {
    std::vector<test::FakeTools::Call> found;
    for (auto& call : tools.calls("hdiutil"))
      if (!call.args.empty() && call.args[0] == "detach") found.push_back(std::move(call));
    return found;
  }
  // Looks through every detach since the test began, not just the latest, so in a test with
  // several rounds one forced attempt in an early round still shows later.
  bool forced() {
    const auto all = detaches();
    return std::any_of(all.begin(), all.end(), [](const test::FakeTools::Call& c) {
      return std::find(c.args.begin(), c.args.end(), "-force") != c.args.end();
    });
  }

  // No such device: nothing on the machine is found holding it.
  static constexpr const char* device = "/dev/kavri-test-no-such-loop";
  // Members are destroyed in reverse order, so the isolated home and the fake tools are declared
  // first to outlast the registry and the item.
  test::IsolatedHome home;
  test::FakeTools tools;
  fs::path folder;
  MountPoint mounted;
  std::shared_ptr<RecordingNotifier> notices = std::make_shared<RecordingNotifier>();
  std::shared_ptr<VaultRegistry> registry;
  VaultItemPtr item;
};

TEST_F(MenuLockTools, ABusyDriveAsksAndKeepUnlockedLeavesItWhereItWas) {
  // The busy status is the one answer that leads to a question; the test below runs through
  // failures with other answers.
  tools.respondTo("hdiutil", "detach", "", "hdiutil: detach failed - Resource busy", ToolContract::status::busy);
  item->lock();
  ASSERT_TRUE(test::processUntil([] {
    auto* q = LockQuestion::questionFor("a1");
    return q && q->isVisible();
  }));
  AlertDialog* question = LockQuestion::questionFor("a1");
  // The button is picked by position, so its title is checked before the click: pressing the other
  // one would agree to closing programs.
  EXPECT_EQ(question->buttons().at(1)->text(), QString::fromUtf8(LockQuestion::keepUnlockedTitle));
  question->buttons().at(1)->click();
  EXPECT_TRUE(test::processUntil([&] { return item->state.get().is<VaultState::Unlocked>(); }));
  // The whole value is compared, mount point and device included, so a drive that was detached and
  // mounted again elsewhere would fail here.
  EXPECT_EQ(item->state.get(), VaultState(VaultState::Unlocked{mounted})) << "not mounted where it was";
  // The one detach is the attempt that found the drive busy. Keeping it unlocked must not lead to
  // a second try, forced or not.
  EXPECT_EQ(detaches().size(), 1u);
  EXPECT_FALSE(forced()) << "a program was ended though the user kept the drive unlocked";
  EXPECT_EQ(notices->shown.back(), "Not locked. The drive stays unlocked and mounted.");
}

TEST_F(MenuLockTools, AFailureThatIsNotABusyDriveIsToldInItsOwnWordsWithoutAQuestion) {
  // All rounds share one drive, so each has to end with it unlocked again before the next can lock
  // it.
  for (const auto& c : test::notBusyDetachFailures()) {
    SCOPED_TRACE(c.status);
    tools.respondTo("hdiutil", "detach", "", c.words, c.status);
    const std::string expected = UserFacingMessage::text(c.error());
    // Cleared before the lock starts, so that the count of one below covers this round alone and a
    // notice from the round before cannot end the wait early.
    notices->shown.clear();
    item->lock();
    // The notice may come before the drive is back from its attempt: the
    // state it ends in is what counts.
    EXPECT_TRUE(test::processUntil(
        [&] { return !notices->shown.empty() && item->state.get().is<VaultState::Unlocked>(); }))
        << item->state.get().description();
    EXPECT_EQ(LockQuestion::questionFor("a1"), nullptr) << "asked as if the drive were in use";
    EXPECT_EQ(item->state.get(), VaultState(VaultState::Unlocked{mounted}));
    ASSERT_EQ(notices->shown.size(), 1u);
    EXPECT_EQ(notices->shown[0], expected);
    EXPECT_FALSE(forced());
  }
}

}  // namespace
}  // namespace kavri
