#include "FenwardenApp/AppNotifier.hpp"

#include <fcntl.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "AppTestSupport.hpp"
#include "FenwardenApp/IdleTimeNotice.hpp"
#include "FenwardenApp/NoticeText.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"

namespace kavri {
namespace {

TEST(NoticeText, EachNoticeHasItsFixedBodyAndTheLabelAsTitle) {
  const std::vector<std::pair<VaultNotice, std::string>> cases = {
      {VaultNotice::UnlockFailed{FenwardenError::pinInvalid(2)}, "Unlock failed: Wrong PIN. 2 attempt(s) left."},
      {VaultNotice::UnlockFailed{FenwardenError::hdiutilFailure(1, "no such file"), "/media/u/Gone.kavri"},
       "Unlock failed: The KAVRI Drive\u2019s folder can\u2019t be found. It was at /media/u/Gone.kavri."},
      {VaultNotice::LockStuck{{"/mnt/k", std::nullopt}, {{7, "vim"}}},
       "Still can\u2019t eject the disk \u2014 close the apps using it."},
      {VaultNotice::AwaitingTouch{}, "Touch your key to unlock"},
      {VaultNotice::Unlocked{}, "Unlocked and mounted"},
      {VaultNotice::ForcedLock{{"gedit"}}, "Force-locked \u2014 closed gedit; any unsaved files in them may be lost"},
      {VaultNotice::ForcedLock{{"gedit", "bash", "nautilus"}},
       "Force-locked \u2014 closed gedit, bash and nautilus; any unsaved files in them may be lost"},
      {VaultNotice::StaysUnlocked{}, "Not locked. The drive stays unlocked and mounted."},
      {VaultNotice::StaysUnlocked{FenwardenError::syncFailed(false, "No space left on device")},
       "Your KAVRI Drive couldn\u2019t write its latest changes, so it stays unlocked. Free up space on the disk "
       "that holds your KAVRI Drive, then lock it again."},
      {VaultNotice::ChangesLost{},
       "Locked, but the changes since the last save couldn\u2019t be written: the disk that holds the drive is full or "
       "failing."},
      {VaultNotice::Relocked{}, "Locked"},
      {VaultNotice::LockFailed{},
       "Locking \u2014 the disk is in use and still mounted. The key has been wiped from memory; KAVRI keeps trying "
       "to eject it."},
      {VaultNotice::FilesystemNeedsRepair{},
       "The drive was force-ejected last time and its file system has errors. Copy important files elsewhere, then "
       "run btrfs check."},
  };
  for (const auto& [notice, body] : cases) {
    const auto [title, text] = noticeText(notice, "Travel");
    EXPECT_EQ(title, "Travel");
    EXPECT_EQ(text, body);
  }
}

struct Notification {
  QString appName;
  quint32 replacesId = 0;
  QString summary;
  QString body;
};

// The Notify calls the fake daemon recorded.
std::vector<Notification> recorded() {
  std::vector<Notification> calls;
  for (const auto& call : test::mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
    if (call.method != "Notify" || call.arguments.size() < 5) continue;
    const auto& a = call.arguments;
    calls.push_back({a[0].toString(), a[1].toUInt(), a[3].toString(), a[4].toString()});
  }
  return calls;
}

TEST(AppNotifier, EachNoticeBecomesANotificationOfItsOwn) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  AppNotifier::post(VaultNotice::Unlocked{}, "Travel");
  AppNotifier::post(VaultNotice::Unlocked{}, "Travel");
  AppNotifier::post(VaultNotice::UnlockFailed{FenwardenError::pinInvalid(2)}, "Work");
  std::vector<Notification> calls;
  ASSERT_TRUE(test::processUntil([&] { return (calls = recorded()).size() == 3; }));
  for (const auto& c : calls) {
    EXPECT_EQ(c.appName, "KAVRI");
    EXPECT_EQ(c.replacesId, 0u);  // none replaces an earlier one
  }
  EXPECT_EQ(calls[0].summary, "Travel");
  EXPECT_EQ(calls[0].body, "Unlocked and mounted");
  EXPECT_EQ(calls[1].body, "Unlocked and mounted");
  EXPECT_EQ(calls[2].summary, "Work");
  EXPECT_EQ(calls[2].body, "Unlock failed: Wrong PIN. 2 attempt(s) left.");
}

// Standard error captured into a file while alive.
class CapturedStandardError {
 public:
  CapturedStandardError() : path_(test::scratchFolder("stderr") / "err.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStandardError() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(AppNotifier, WithoutANotificationServerTheNoticeGoesToStandardError) {
  CapturedStandardError captured;
  AppNotifier::post(VaultNotice::Relocked{}, "KAVRI");
  EXPECT_TRUE(test::processUntil([&] { return captured.text().find("[KAVRI] Locked\n") != std::string::npos; }));
}

TEST(IdleTimeNotice, AnIdleTimeThatCannotBeMeasuredIsToldOnceAndNeverLocks) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  std::optional<double> answer = 42.0;
  const auto idleSeconds = IdleTimeNotice::source(QtMainExecutor::create(), [&answer] { return answer; });
  EXPECT_EQ(idleSeconds(), 42.0);
  answer = std::nullopt;
  // The auto-lock asks off the main thread, every 30 seconds.
  for (int i = 0; i < 3; ++i) {
    double idle = -1;
    std::thread([&] { idle = idleSeconds(); }).join();
    EXPECT_EQ(idle, 0.0);
  }
  std::vector<Notification> calls;
  ASSERT_TRUE(test::processUntil([&] { return !(calls = recorded()).empty(); }));
  // Whatever else is queued arrives meanwhile.
  test::processUntil([] { return false; }, 500);
  calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Auto-lock is off on this desktop");
  EXPECT_EQ(calls[0].body.toStdString(), IdleTimeNotice::body);
}

}  // namespace
}  // namespace kavri
