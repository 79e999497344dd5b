/*
 * Checks the wording of drive notices and how they reach the desktop. The text tests call
 * noticeText or IdleTimeNotice::body directly and compare whole strings. The delivery tests start
 * a fake notification daemon on the bus, post through AppNotifier, turn the Qt event loop with
 * test::processUntil, and then rebuild what is on screen from the daemon's call log. The daemon
 * has to be running before the first post. AppNotifier is called through static functions and
 * remembers earlier notices by label, so the labels decide which notices replace or withdraw one
 * another.
 */
#include "FenwardenApp/AppNotifier.hpp"

#include <fcntl.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "AppTestSupport.hpp"
#include "FenwardenApp/IdleTimeNotice.hpp"
#include "FenwardenApp/NoticeText.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenCore/DetachReportLines.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {
namespace {

// The title is the label untouched and the body comes from the notice alone, so one label serves
// the whole table.
TEST(NoticeText, EachNoticeHasItsFixedBodyAndTheLabelAsTitle) {
  // Values carried by a notice end up in its sentence: pinInvalid(2) yields "2 attempt(s) left",
  // and a folder path adds "It was at" with that path. Names are joined by count: one stands
  // alone, three become "gedit, bash and nautilus". For StaysUnlocked, a third argument of true to
  // syncFailed turns "they are lost" into "waiting to be written", so the two must not be swapped:
  // only the second still lets the user keep the changes.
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
       "Your KAVRI Drive couldn\u2019t write its latest changes, so they are lost; it stays unlocked for now. Copy "
       "any files you still have open on it to another place first, then lock it again."},
      {VaultNotice::StaysUnlocked{FenwardenError::syncFailed(false, "No space left on device", true)},
       "The disk that holds your KAVRI Drive is full, so its latest changes are waiting to be written and it stays "
       "unlocked. Free up space on that disk right away, then lock it again to keep them."},
      {VaultNotice::ChangesLost{},
       "Locked, but the changes since the last save couldn\u2019t be written: the disk that holds the drive is full or "
       "failing."},
      {VaultNotice::Relocked{}, "Locked"},
      {VaultNotice::LockFailed{},
       "Locking \u2014 the disk is in use and still mounted. The key has been wiped from memory; KAVRI keeps trying to "
       "eject it."},
      {VaultNotice::FilesystemNeedsRepair{},
       "The drive was force-ejected last time and its file system has errors. Copy important files elsewhere, lock "
       "the drive, then choose Repair KAVRI Drive in its menu."},
      {VaultNotice::LatestChangesHidden{},
       "Opened read-only. The drive wasn\u2019t locked cleanly last time, so its latest saved changes aren\u2019t "
       "shown. Lock it and unlock it normally to see them."},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const auto& [notice, body] : cases) {
    const auto [title, text] = noticeText(notice, "Travel");
    EXPECT_EQ(title, "Travel");
    EXPECT_EQ(text, body);
  }
}

// A forced lock the drive outlasted names what the disk tool said holds it,
// as the tool named it, and what stays readable: only what was read before,
// once the drive was sealed; its files, when it was not.
TEST(NoticeText, ALockThatFailedSaysWhatHoldsTheDriveAndWhatStaysReadable) {
  // This part is the same whether or not a holder is known; the cases differ only in the list of
  // holders and the closing sentence.
  const std::string head =
      "Locking \u2014 the disk is in use and still mounted. The key has been wiped from memory; KAVRI keeps trying to "
      "eject it. Held by ";
  // Chosen when the tool's output has a "sealed" line; without that line openTail is used instead.
  const std::string sealedTail = " Nothing new is read from the drive; files already open may still show what was read.";
  const std::string openTail = " Its files stay readable to what holds it.";
  // Input lines are tab-separated: a prefix, a word, then for "holds" the kind, a number and a
  // name. Only the kind and name show in the text: "process 12 vim" becomes plain "vim", while
  // "opaque 2345 passagent" gains "(can't be looked into)". The "ended" line and the disk tool's
  // own error line add nothing. The other-user entry has an empty name and gets a general phrase,
  // and a sealed drive without any holder falls back to "a program KAVRI can't name".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kavri-detach\tended\t11\tsleep\n"
       "kavri-detach\tholds\topaque\t2345\tpassagent\n"
       "kavri-detach\tholds\tloop\t0\t/dev/loop7\n"
       "kavri-detach\tholds\tprocess\t12\tvim\n"
       "kavri-detach\tsealed\n"
       "hdiutil: couldn't eject \"/dev/loop3\" - Resource busy\n",
       head + "passagent (can\u2019t be looked into), /dev/loop7 (a loop over a "
       "file on the drive) and vim." + sealedTail},
      {"kavri-detach\tholds\tnamespace\t31\tpodman\n"
       "kavri-detach\tholds\tparked\t32\tagent\n"
       "kavri-detach\tholds\tother-user\t0\t\n",
       head + "podman (keeps a mount namespace that may hold the drive), agent "
       "(has files waiting in a socket, maybe the drive\u2019s) and a program of another user." + openTail},
      {"kavri-detach\tsealed\n",
       head + "a program KAVRI can\u2019t name." + sealedTail},
  };
  for (const auto& [lines, body] : cases) {
    // The raw output goes through the real parser, so this checks the parser and the wording
    // together. On failure the input lines are printed to identify the case.
    const auto said = DetachReportLines::parse(lines);
    EXPECT_EQ(noticeText(VaultNotice::LockFailed{said.holds, said.sealed}, "Travel").second, body) << lines;
  }
}

// The times are the desktop clock's: the deadline is a minute after the
// first refused write, the loss dates from it.
TEST(NoticeText, RefusedWritesSayByWhenToFreeSpaceOrWhatWasLostAndWhy) {
  // The value is copied before setenv, because the pointer getenv returns may no longer be valid
  // once the environment changes. The pointer itself is kept only to tell an unset variable from
  // an empty one.
  const char* zone = std::getenv("TZ");
  const std::string savedZone = zone ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The time of day is the remainder after whole days of 86400 seconds: 38477 = 10 * 3600 + 41 *
  // 60 + 17. The deadline in the first case is 60 seconds later, 10:42:17.
  const std::int64_t since = 1766054477;  // 10:41:17 UTC
  // The flag in WritesFailed picks the cause. With true the disk "stayed full" and the system's
  // message is left out; with false the folder refused the writes and the message appears in
  // parentheses.
  const std::vector<std::pair<VaultNotice, std::string>> cases = {
      {VaultNotice::WritesWaiting{since},
       "The disk that holds \u201cTravel\u201d is full, so the drive\u2019s latest changes wait for space. Free "
       "space on that disk by 10:42:17, or the changes not yet saved to it are lost."},
      {VaultNotice::WritesFailed{since, true, "No space left on device"},
       "The disk that holds \u201cTravel\u201d stayed full: the changes made since 10:41:17 that weren\u2019t yet "
       "saved to it are lost. Files that are still open may still be readable: copy them to another disk first, "
       "then lock the drive."},
      {VaultNotice::WritesFailed{since, false, "Read-only file system"},
       "The folder that holds \u201cTravel\u201d refused its writes (Read-only file system): the changes made "
       "since 10:41:17 that weren\u2019t yet saved to it are lost. Files that are still open may still be "
       "readable: copy them to another disk first, then lock the drive."},
  };
  for (const auto& [notice, body] : cases) {
    const auto [title, text] = noticeText(notice, "Travel");
    EXPECT_EQ(title, "Travel");
    EXPECT_EQ(text, body);
  }
  // The zone is process-wide, so it is put back for the tests that follow. An unset TZ must be
  // unset again, since an empty one is a different setting, and tzset makes the C library read the
  // change. The checks above use EXPECT, which does not return early, so a mismatch still gets
  // here.
  if (zone)
    ::setenv("TZ", savedZone.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The number is printed as the seconds left, while the flag selects the outcome if no answer
// comes: false undoes the unlock, true leaves the drive mounted.
TEST(NoticeText, AWaitForTheDiskServiceSaysHowLongAtMostAndWhatFollows) {
  const std::vector<std::pair<VaultNotice, std::string>> cases = {
      {VaultNotice::WaitingForDiskService{false, 28},
       "Waiting for the disk service (udisks) to answer. KAVRI waits up to 28 more seconds; if it doesn\u2019t "
       "answer by then, the unlock is undone and KAVRI tells you so."},
      {VaultNotice::WaitingForDiskService{true, 28},
       "Waiting for the disk service (udisks) to answer. KAVRI waits up to 28 more seconds; if it doesn\u2019t "
       "answer by then, the drive stays mounted and KAVRI tells you so."},
  };
  for (const auto& [notice, body] : cases) EXPECT_EQ(noticeText(notice, "Travel").second, body);
}

// The part of a Notify call that the tests look at.
struct Notification {
  QString appName;
  // Zero asks the server for a new notification; another value names the one to replace.
  quint32 replacesId = 0;
  QString summary;
  QString body;
};

// The Notify calls the fake daemon recorded.
std::vector<Notification> recorded() {
  std::vector<Notification> calls;
  for (const auto& call : test::mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
    // The log also holds calls such as CloseNotification. The size check guarantees that the
    // indices up to 4 used below exist.
    if (call.method != "Notify" || call.arguments.size() < 5) continue;
    const auto& a = call.arguments;
    // Notify takes the application name, the replaced id, an icon, the summary and the body in
    // that order; index 2, the icon, is skipped.
    calls.push_back({a[0].toString(), a[1].toUInt(), a[3].toString(), a[4].toString()});
  }
  return calls;
}

// The notifications left on screen, as the fake daemon numbers them (one
// more for each new one, the same for a replacement): id to summary and body.
std::map<quint32, std::pair<QString, QString>> shown() {
  // Replays the log from its start on each call, so the result reflects the calls logged so far
  // and nothing is kept between two calls.
  std::map<quint32, std::pair<QString, QString>> open;
  quint32 last = 0;
  for (const auto& call : test::mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
    const auto& a = call.arguments;
    if (call.method == "Notify" && a.size() >= 5) {
      // Only a new notification advances the counter. Two calls with id 0 get 1 and 2; a call that
      // then replaces 1 overwrites entry 1, and the next new one gets 3. This has to match the
      // daemon's own numbering, or the CloseNotification ids below would erase the wrong entry.
      const quint32 id = a[1].toUInt() != 0 ? a[1].toUInt() : ++last;
      open[id] = {a[3].toString(), a[4].toString()};
    } else if (call.method == "CloseNotification" && !a.isEmpty()) {
      // Erasing an id that is not open does nothing, so a repeated close does not disturb the
      // replay.
      open.erase(a[0].toUInt());
    }
  }
  return open;
}

// Drops the ids, whose values depend on posting order. A multiset keeps duplicates, so a notice
// wrongly shown twice does not pass for one.
std::multiset<std::pair<QString, QString>> shownTexts() {
  std::multiset<std::pair<QString, QString>> texts;
  for (const auto& [id, text] : shown()) texts.insert(text);
  return texts;
}

// Replacement is tested both before the server has named the earlier notice and after.
TEST(AppNotifier, ADrivesLaterNoticeReplacesItsEarlierOneAndOtherDrivesKeepTheirs) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  // The three posts follow each other with no turn of the event loop here, so the second "Travel"
  // notice is posted without waiting for the daemon's answer to the first. The touch request must
  // still end up replaced.
  AppNotifier::post(VaultNotice::AwaitingTouch{}, "Travel");
  AppNotifier::post(VaultNotice::UnlockFailed{FenwardenError::pinInvalid(2)}, "Travel");
  AppNotifier::post(VaultNotice::Unlocked{}, "Work");
  const std::multiset<std::pair<QString, QString>> expected = {
      {"Travel", "Unlock failed: Wrong PIN. 2 attempt(s) left."}, {"Work", "Unlocked and mounted"}};
  // This wait ends at the first match. The check is repeated after a further wait, as a late
  // answer could still bring back or duplicate a notice.
  EXPECT_TRUE(test::processUntil([&] { return shownTexts() == expected; }));
  // Each answer from the server has been acted on meanwhile.
  test::processUntil([] { return false; }, 500);
  EXPECT_EQ(shownTexts(), expected);
  for (const auto& c : recorded()) EXPECT_EQ(c.appName, "KAVRI");

  // Posted once the server named the earlier one: a replacement in place.
  AppNotifier::post(VaultNotice::Relocked{}, "Work");
  EXPECT_TRUE(test::processUntil([&] {
    return shownTexts() == std::multiset<std::pair<QString, QString>>{
                               {"Travel", "Unlock failed: Wrong PIN. 2 attempt(s) left."}, {"Work", "Locked"}};
  }));
  // The texts alone would look the same if the old notice were closed and a new one opened; a
  // nonzero id proves a replacement in place.
  EXPECT_NE(recorded().back().replacesId, 0u);
}

// Withdrawal has to work whether or not the server has already returned the id that a close call
// needs.
TEST(AppNotifier, ATouchRequestIsWithdrawnOnceTheDriveNoLongerWaitsForTheTouch) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  struct Case {
    std::string name;
    bool answeredFirst;  // the server named the request before the drive moved on
  };
  // "Home" waits for the request to appear on the daemon. "Office" settles right after posting,
  // when the id may not be known yet, so the withdrawal has to catch up with the notice.
  for (const Case& c : std::vector<Case>{{"Home", true}, {"Office", false}}) {
    SCOPED_TRACE(c.name);
    const QString label = QString::fromStdString(c.name);
    // Marks the drive as waiting for a touch before the request is posted.
    AppNotifier::settleTouchRequest(label, true);
    AppNotifier::post(VaultNotice::AwaitingTouch{}, label);
    if (c.answeredFirst) {
      ASSERT_TRUE(test::processUntil([&] { return shownTexts().count({label, "Touch your key to unlock"}) == 1; }));
      // The daemon logs a call before its reply has been handled here, so the loop turns a little
      // longer to let the reply in.
      test::processUntil([] { return false; }, 200);
    }
    // Cancelled at the PIN prompt: the drive is locked again, with no
    // notice of its own.
    AppNotifier::settleTouchRequest(label, false);
    // The predicate is always false, so this runs for its full time and lets a delayed notice or
    // close arrive before the absence is checked.
    test::processUntil([] { return false; }, 500);
    EXPECT_EQ(shownTexts().count({label, "Touch your key to unlock"}), 0u);
  }
  // Another notice of the drive is not a touch request: it stays.
  AppNotifier::post(VaultNotice::Unlocked{}, "Home");
  // Settling follows the kind of the drive's latest notice, not its label alone; otherwise this
  // call would take down "Unlocked and mounted".
  AppNotifier::settleTouchRequest("Home", false);
  EXPECT_TRUE(test::processUntil([&] { return shownTexts().count({"Home", "Unlocked and mounted"}) == 1; }));
  test::processUntil([] { return false; }, 500);
  EXPECT_EQ(shownTexts().count({"Home", "Unlocked and mounted"}), 1u);
}

// "Unlocked and mounted" (and the repair's own word for it) stands while the
// drive is open: locked, by Quit or otherwise, the drive's notice goes; a
// notice about the lock itself stays.
TEST(AppNotifier, TheMountedNoticeIsWithdrawnOnceTheDriveIsLocked) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  // Three labels keep the notices apart, since a shared label would make each replace the one
  // before. Only the first two kinds depend on the drive being open.
  AppNotifier::post(VaultNotice::Unlocked{}, "Quit");
  AppNotifier::post(VaultNotice::Repaired{}, "Mended");
  AppNotifier::post(VaultNotice::ForcedLock{{"gedit"}}, "Forced");
  ASSERT_TRUE(test::processUntil([&] { return shownTexts().size() == 3; }));
  // The flag says whether the drive is locked: with false nothing may be withdrawn.
  for (const char* label : {"Quit", "Mended", "Forced"}) AppNotifier::settleMountedNotice(label, false);
  test::processUntil([] { return false; }, 300);
  EXPECT_EQ(shownTexts().size(), 3u) << "still open: the notices stand";
  for (const char* label : {"Quit", "Mended", "Forced"}) AppNotifier::settleMountedNotice(label, true);
  EXPECT_TRUE(test::processUntil([&] { return shownTexts().size() == 1; }));
  // Stops the test on a wrong count, because begin() of an empty set must not be dereferenced
  // below.
  ASSERT_EQ(shownTexts().size(), 1u);
  EXPECT_EQ(shownTexts().begin()->first, "Forced");
}

TEST(AppNotifier, ALastingFactIsToldOnceAndAgainOnlyWhenItChanges) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  const auto folder = test::scratchFolder("told");
  SettingsStore settings(folder / "settings.json");
  // postOnce returns whether it posted. It compares the text with what is stored under the key, so
  // the same text is refused the second time and a changed text is told again.
  EXPECT_TRUE(AppNotifier::postOnce(settings, "toldFact", "Fact", "It is so."));
  EXPECT_FALSE(AppNotifier::postOnce(settings, "toldFact", "Fact", "It is so."));
  // A second store opened on the same path shows that the fact was written to the file, not just
  // held in memory by the first store.
  EXPECT_FALSE(SettingsStore(folder / "settings.json").string("toldFact") == std::nullopt);
  EXPECT_TRUE(AppNotifier::postOnce(settings, "toldFact", "Fact", "It is otherwise now."));
  // Three calls were made, yet two notifications arrive: the refused one sent nothing.
  EXPECT_TRUE(test::processUntil([&] { return recorded().size() == 2; }));
  std::filesystem::remove_all(folder);
}

// Standard error captured into a file while alive.
class CapturedStandardError {
 public:
  // Flushing first sends text already buffered to the old destination. A duplicate of descriptor 2
  // is kept so that the destructor can restore it.
  CapturedStandardError() : path_(test::scratchFolder("stderr") / "err.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    // Once dup2 has made descriptor 2 refer to this file, the extra descriptor can be closed; the
    // file stays open through descriptor 2.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStandardError() {
    // Flushed before the switch back, so that text written during the capture still lands in the
    // file.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  // Reads the whole file anew on each call, so it can be polled while output is still arriving.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  // The original standard error, owned by this object and closed by its destructor.
  int saved_ = -1;
};

// No fake daemon is started here. The notice then becomes one line, the label in brackets followed
// by the body. The text is polled because the fallback may come only after the event loop has
// turned.
TEST(AppNotifier, WithoutANotificationServerTheNoticeGoesToStandardError) {
  CapturedStandardError captured;
  AppNotifier::post(VaultNotice::Relocked{}, "KAVRI");
  EXPECT_TRUE(test::processUntil([&] { return captured.text().find("[KAVRI] Locked\n") != std::string::npos; }));
}

TEST(IdleTimeNotice, TheNoticeNamesOnlyTheLockSignalsThisSessionHears) {
  const QString start = "KAVRI can\u2019t measure how long this computer has been idle here, so drives don\u2019t lock "
                        "after idle time. ";
  struct Case {
    bool sleep;
    bool screenLock;
    QString rest;
  };
  // Pulling the key is named in each case, and each signal that is heard adds its own phrase. With
  // both, the three are joined by a comma and "and"; with neither, the user is also told to lock
  // the drives by hand.
  const std::vector<Case> cases = {
      {true, true, "They still lock when you pull your key, on sleep and when the screen locks."},
      {true, false, "They still lock when you pull your key and on sleep."},
      {false, true, "They still lock when you pull your key and when the screen locks."},
      {false, false,
       "They still lock when you pull your key. Sleep and the screen lock are not reported on this session, so lock "
       "your drives yourself before you step away."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sleep " << c.sleep << ", screen lock " << c.screenLock);
    EXPECT_EQ(IdleTimeNotice::body({c.sleep, c.screenLock}), start + c.rest);
  }
}

// A screen saver that announces itself on the session bus is heard.
TEST(IdleTimeNotice, AScreenSaverOnTheSessionBusCountsAsTheScreenLockHeard) {
  // The first argument is the bus name to wait for; the list gives the mock its name, object path
  // and interface.
  test::DBusMock saver("org.freedesktop.ScreenSaver",
                       {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"});
  ASSERT_TRUE(saver.running());
  // Only the screen lock is checked, since the fake service says nothing about sleep.
  EXPECT_TRUE(IdleTimeNotice::probe().screenLock);
}

TEST(IdleTimeNotice, AnIdleTimeThatCannotBeMeasuredIsToldOnceAndNeverLocks) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  const auto folder = test::scratchFolder("idle-told");
  const auto settings = std::make_shared<SettingsStore>(folder / "settings.json");
  // Captured by reference below, so assigning to it later changes what the source measures.
  std::optional<double> answer = 42.0;
  // Neither sleep nor the screen lock is heard on this session.
  const IdleTimeNotice::Probe nothingHeard = [] { return IdleTimeNotice::LockSignals{}; };
  // Wraps the measuring function. The executor takes work to the main thread, because the returned
  // function is also called from other threads, and the settings remember that the notice was
  // given.
  const auto idleSeconds =
      IdleTimeNotice::source(QtMainExecutor::create(), [&answer] { return answer; }, nothingHeard, settings);
  // A time that can be measured passes through unchanged.
  EXPECT_EQ(idleSeconds(), 42.0);
  answer = std::nullopt;
  // The auto-lock asks off the main thread, every 30 seconds.
  for (int i = 0; i < 3; ++i) {
    double idle = -1;
    // Joined at once, so idle is read only after the thread has written it, and answer is never
    // used by two threads together. The start value of -1 shows that a result was really stored.
    std::thread([&] { idle = idleSeconds(); }).join();
    // Zero idle seconds means "just used", so no idle limit is reached and the drive is not locked
    // on a guess.
    EXPECT_EQ(idle, 0.0);
  }
  std::vector<Notification> calls;
  // The predicate stores the calls it saw. They are read again after the extra wait, so that a
  // second notice would be counted.
  ASSERT_TRUE(test::processUntil([&] { return !(calls = recorded()).empty(); }));
  // Whatever else is queued arrives meanwhile.
  test::processUntil([] { return false; }, 500);
  calls = recorded();
  // Three failed measurements, one notification.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Auto-lock is off on this desktop");
  EXPECT_EQ(calls[0].body, IdleTimeNotice::body({}));
  EXPECT_FALSE(calls[0].body.contains("sleep,")) << "no claim of locking on sleep";

  // The next start, on the same session: nothing new to say.
  const auto nextStart = IdleTimeNotice::source(QtMainExecutor::create(), [] { return std::nullopt; },
                                                nothingHeard, std::make_shared<SettingsStore>(folder / "settings.json"));
  EXPECT_EQ(nextStart(), 0.0);
  test::processUntil([] { return false; }, 500);
  EXPECT_EQ(recorded().size(), 1u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kavri
