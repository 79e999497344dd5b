/*
 * Acts on the application's alert windows as a user would, by click, key, close or dismissal, and
 * checks the answers, texts and layout that result. Blocking alerts go through answerModal, which
 * queues the user's action before the call starts its own event loop. The lock alerts return at
 * once instead, so their tests wait for the window and look it up by drive id. Those alerts are
 * reached through static calls, so each of their fixtures resets that state after a test. In the
 * stuck-lock tests a delay passes only when the test advances the manual clock and then drains the
 * manual executor.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/LockQuestion.hpp"
#include "FenwardenApp/LockStuckAlert.hpp"
#include "FenwardenApp/NoticeText.hpp"
#include "FenwardenApp/ProcessHolds.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the order of buttons(), so comparing the result with a list checks each button's position
// as well as its text.
QStringList buttonTitles(const AlertDialog& alert) {
  QStringList titles;
  for (auto* b : alert.buttons()) titles << b->text();
  return titles;
}

// Runs `act` on the modal alert once it is up, then answers what the
// blocking call returned.
template <class Call>
auto answerModal(std::function<void(AlertDialog*)> act, Call call) {
  // A zero timer fires only once an event loop runs, here the one inside call(), so it has to be
  // queued before the call. The action is captured by copy because it runs later, from that loop.
  QTimer::singleShot(0, [act] {
    auto* alert = qobject_cast<AlertDialog*>(
        test::waitForWindow([](QWidget* w) { return qobject_cast<AlertDialog*>(w) && w->isModal(); }));
    // A fatal assertion returns from this lambda alone, which keeps the action from running on a
    // null pointer.
    ASSERT_NE(alert, nullptr);
    act(alert);
  });
  return call();
}

// Six ways to end the same question; only a click on button 0 and Return may count as yes. Return
// goes to the dialog and not to a button, so that case also checks which button is the default.
TEST(ConfirmDialog, ConfirmsOnlyWithTheFirstButton) {
  struct Case {
    const char* how;
    std::function<void(AlertDialog*)> act;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"confirm", [](AlertDialog* a) { a->buttons()[0]->click(); }, true},
      {"Return", [](AlertDialog* a) { QTest::keyClick(a, Qt::Key_Return); }, true},
      {"Cancel", [](AlertDialog* a) { a->buttons()[1]->click(); }, false},
      {"Escape", [](AlertDialog* a) { QTest::keyClick(a, Qt::Key_Escape); }, false},
      {"abort", [](AlertDialog* a) { a->abort(); }, false},
      {"close", [](AlertDialog* a) { a->close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Blocks until the case's action has ended the dialog, and turns the way it ended into a bool.
    const bool answer = answerModal(c.act, [] {
      return ConfirmDialog::confirmDestructive(QStringLiteral("Delete KAVRI Drive?"), QStringLiteral("It goes."),
                                               QStringLiteral("Delete"));
    });
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(ConfirmDialog, ErrorShowsOneOKButton) {
  // The checks sit inside the action because the dialog can be reached only while the blocking
  // call is running.
  answerModal(
      [](AlertDialog* a) {
        EXPECT_EQ(a->windowTitle(), QStringLiteral("Error"));
        EXPECT_EQ(a->informativeText(), QStringLiteral("Something went wrong. Please try again."));
        EXPECT_EQ(buttonTitles(*a), QStringList{QStringLiteral("OK")});
        // Ends the alert; error() would not return without it.
        QTest::keyClick(a, Qt::Key_Escape);
      },
      [] {
        ConfirmDialog::error(QStringLiteral("Error"), QStringLiteral("Something went wrong. Please try again."));
        return 0;
      });
}

// With one button Escape can only mean that button, so it answers firstButton. With two plain
// buttons the choice would be a guess, so the alert has to stay open.
TEST(ConfirmDialog, EscapeEndsAnAlertWithOneButtonOnly) {
  const int one = answerModal([](AlertDialog* a) { QTest::keyClick(a, Qt::Key_Escape); },
                              [] { return ConfirmDialog::makePlainAlert(QStringLiteral("Done"), QString())->runModal(); });
  EXPECT_EQ(one, AlertDialog::firstButton);
  const int two = answerModal(
      [](AlertDialog* a) {
        QTest::keyClick(a, Qt::Key_Escape);
        EXPECT_TRUE(a->isVisible()) << "two buttons without an Escape button: Escape decides nothing";
        // Escape left the modal loop running, so the action must end it another way for runModal()
        // to return.
        a->abort();
      },
      [] {
        AlertDialog alert;
        alert.addButton(QStringLiteral("Retry"));
        alert.addButton(QStringLiteral("Forget"));
        return alert.runModal();
      });
  EXPECT_EQ(two, AlertDialog::abortResponse);
}

TEST(ConfirmDialog, DarkenDefaultButtonColoursOnlyTheFirstButton) {
  AlertDialog empty;
  const QPalette before = empty.palette();
  ConfirmDialog::darkenDefaultButton(empty);  // no buttons: nothing changes
  EXPECT_TRUE(empty.buttons().isEmpty());

  AlertDialog alert;
  alert.addButton(QStringLiteral("Unlock"));
  alert.addButton(QStringLiteral("Cancel"));
  ConfirmDialog::darkenDefaultButton(alert);
  // The accent pair goes on together, text and background, so that the title stays readable on the
  // new colour.
  EXPECT_EQ(alert.buttons()[0]->palette().color(QPalette::ButtonText), BrandAppearance::onAccent());
  EXPECT_EQ(alert.buttons()[0]->palette().color(QPalette::Button), BrandAppearance::accent());
  // The second button keeps its own text colour, which shows that the palette was set on one
  // button and not on the whole dialog.
  EXPECT_NE(alert.buttons()[1]->palette().color(QPalette::ButtonText), BrandAppearance::onAccent());
  // Recolouring must leave the button's role and title as they were.
  EXPECT_TRUE(alert.buttons()[0]->isDefault());
  EXPECT_EQ(alert.buttons()[0]->text(), QStringLiteral("Unlock"));
}

TEST(ConfirmDialog, RichTextRowsAndTheirSpacing) {
  using S = ConfirmDialog::Style;
  // richText hands back a bare pointer. The unique_ptr deletes the view, and Qt deletes the labels
  // with it as its children.
  std::unique_ptr<QWidget> view(ConfirmDialog::richText(
      {{S::heading, "Heading"}, {S::body, "Body"}, {S::note, "Note"}, {S::bold, "Bold"}}, 340));
  // Geometry is settled by the layout once the view is shown and its events have run; the
  // positions read below depend on that.
  view->show();
  QApplication::processEvents();
  const auto labels = view->findChildren<QLabel*>();
  // Fatal, because the lines below index labels 0 to 3. They also rely on the labels coming back
  // in the order the rows were given.
  ASSERT_EQ(labels.size(), 4);
  for (auto* label : labels) EXPECT_EQ(label->width(), 340);
  EXPECT_TRUE(labels[0]->font().bold());
  EXPECT_EQ(labels[0]->font().pixelSize(), 14);
  EXPECT_EQ(labels[0]->font(), labels[3]->font());  // heading and bold look alike
  EXPECT_FALSE(labels[1]->font().bold());
  EXPECT_EQ(labels[1]->font().pixelSize(), 14);
  // QRect::bottom() is top + height - 1, hence the extra 1. A label at top 4 with height 20 has
  // bottom 23, and a next label at top 26 gives 26 - 23 - 1 = 2.
  const auto gap = [&](int i) { return labels[i + 1]->geometry().top() - labels[i]->geometry().bottom() - 1; };
  EXPECT_EQ(gap(0), 2);   // heading then body
  EXPECT_EQ(gap(1), 10);  // after body
  EXPECT_EQ(gap(2), 10);  // after note
  // The first row's position inside the view, so these two numbers are the left and top margins.
  EXPECT_EQ(labels[0]->geometry().left(), 12);
  EXPECT_EQ(labels[0]->geometry().top(), 4);
}

TEST(ConfirmDialog, EnlargeTitleAndTheRichComposition) {
  using S = ConfirmDialog::Style;
  // The same sentence is passed as the title and as a bold row, so the message label and the row
  // can be told apart only by their size: 16 pixels here against 14 in the rows.
  auto alert = ConfirmDialog::makeRichAlert(
      QStringLiteral("The PIN on this KAVRI Key is locked."), AlertDialog::Style::warning,
      {{S::bold, "The PIN on this KAVRI Key is locked."},
       {S::body, "To access this KAVRI Drive, use your backup key or recovery phrase."}},
      340, {QStringLiteral("Use Recovery Phrase"), QStringLiteral("Not now"), QStringLiteral("Get Help")});
  EXPECT_EQ(alert->messageLabel()->font().pixelSize(), 16);
  EXPECT_TRUE(alert->messageLabel()->font().bold());
  // The rows carry the body text; the plain informative text stays empty so that nothing is shown
  // twice.
  EXPECT_TRUE(alert->informativeText().isEmpty());
  alert->show();
  QTest::keyClick(alert.get(), Qt::Key_Escape);  // the second button answers Escape
  // The alert was opened with show() and not runModal(), so the answer is read from result() after
  // the key press.
  EXPECT_EQ(alert->result(), AlertDialog::secondButton);
  EXPECT_EQ(ConfirmDialog::keySupportURL().scheme(), QStringLiteral("https"));
}

TEST(AlertScreens, EachStyleIsDrawnWithItsTexts) {
  struct Case {
    std::string name;
    // A factory and not a finished alert, so that each window is built inside the loop and is gone
    // before the next one opens.
    std::function<std::unique_ptr<AlertDialog>()> make;
    QString title;
    QStringList buttons;
  };
  using S = ConfirmDialog::Style;
  const std::vector<Case> cases = {
      {"alert-confirm-destructive",
       [] {
         return ConfirmDialog::makeConfirmDestructive(QStringLiteral("Delete KAVRI Drive?"),
                                                      QStringLiteral("The drive and every file in it are erased."),
                                                      QStringLiteral("Delete"));
       },
       QStringLiteral("Delete KAVRI Drive?"),
       {QStringLiteral("Delete"), QStringLiteral("Cancel")}},
      {"alert-error",
       [] {
         return ConfirmDialog::makeError(QStringLiteral("Error"),
                                         QStringLiteral("Something went wrong. Please try again."));
       },
       QStringLiteral("Error"),
       {QStringLiteral("OK")}},
      {"alert-rich",
       [] {
         return ConfirmDialog::makeRichAlert(
             QStringLiteral("Write down your recovery phrase"), AlertDialog::Style::informational,
             {{S::heading, "Keep it safe"},
              {S::body, "Anyone with these 24 words can open your KAVRI Drive."},
              {S::note, "You can see them again only while the drive is unlocked."},
              {S::bold, "KAVRI cannot recover them for you."}},
             340, {QStringLiteral("I Wrote It Down"), QStringLiteral("Cancel")});
       },
       QStringLiteral("Write down your recovery phrase"),
       {QStringLiteral("I Wrote It Down"), QStringLiteral("Cancel")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alert = c.make();
    alert->show();
    QApplication::processEvents();
    EXPECT_EQ(alert->windowTitle(), c.title);
    EXPECT_EQ(buttonTitles(*alert), c.buttons);
    const QImage shot = test::screenshot(alert.get(), c.name);
    // Loose bounds, since the exact size depends on the fonts and style of the machine. They catch
    // a window that collapsed or did not wrap its text.
    EXPECT_GE(shot.width(), 300);
    EXPECT_LE(shot.width(), 700);
    EXPECT_GE(shot.height(), 100);
    alert->abort();
  }
}

// Questions are kept by drive id behind static calls, so one left open by a failed test would
// still be there for the next. TearDown clears them whatever the outcome.
class LockQuestionTest : public ::testing::Test {
 protected:
  void TearDown() override { LockQuestion::resetForTesting(); }

  // Runs the event loop until the question is visible, then looks it up again. The result is null
  // when there is no question for the id, so callers assert on it first.
  AlertDialog* shown(const QString& id) {
    test::processUntil([&] {
      auto* a = LockQuestion::questionFor(id);
      return a && a->isVisible();
    });
    return LockQuestion::questionFor(id);
  }
};

// The menu's Lock while programs hold the drive: the drive and the programs
// by name, each once; nothing is closed but on "Close Them and Lock", and
// Escape, the close button and Return keep the drive unlocked.
TEST_F(LockQuestionTest, NamesTheProgramsAndClosesThemOnlyOnTheUsersYes) {
  struct Case {
    const char* name;
    std::function<void(AlertDialog*)> act;
    // Empty means that the callback must not run at all. A dismissal is no answer, while closing
    // the window is one and gives false.
    std::optional<bool> answer;
  };
  const std::vector<Case> cases = {
      {"close them", [](AlertDialog* a) { a->buttons()[0]->click(); }, true},
      {"keep unlocked", [](AlertDialog* a) { a->buttons()[1]->click(); }, false},
      {"escape", [](AlertDialog* a) { QTest::keyClick(a, Qt::Key_Escape); }, false},
      {"return", [](AlertDialog* a) { QTest::keyClick(a, Qt::Key_Return); }, false},
      {"closed", [](AlertDialog* a) { a->close(); }, false},
      {"dismissed", [](AlertDialog*) { LockQuestion::dismiss("q1"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so every case starts without an answer and with a count of 0.
    std::optional<bool> answered;
    int answers = 0;
    // Two of the three processes share the name bash, so the list below must merge them into one
    // row, "bash (2)", while soffice appears without a count.
    LockQuestion::ask("q1", "Work", {{4101, "soffice"}, {4102, "bash"}, {4103, "bash"}}, [&](bool yes) {
      answered = yes;
      ++answers;
    });
    AlertDialog* alert = shown("q1");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("\u201CWork\u201D is in use"));
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("\u2022 soffice\n\u2022 bash (2)")));
    EXPECT_EQ(buttonTitles(*alert), (QStringList{"Close Them and Lock", "Keep Unlocked"}));
    // The window looks the same in every case, so one picture is enough.
    if (std::string(c.name) == "close them") test::screenshot(alert, "lock-question");
    // A second question for the same drive shows no second window.
    LockQuestion::ask("q1", "Work", {}, [&](bool) { ++answers; });
    EXPECT_EQ(LockQuestion::questionFor("q1"), alert);
    // A QPointer becomes null when its dialog is deleted, so the wait below accepts both a hidden
    // window and one that is already gone.
    QPointer<AlertDialog> watch(alert);
    c.act(alert);
    EXPECT_TRUE(test::processUntil([&] { return !watch || !watch->isVisible(); }));
    EXPECT_EQ(answered, c.answer);
    // Both callbacks raise the same counter. If the second question had been kept and answered
    // too, the count would be 2; after a dismissal it stays 0.
    EXPECT_LE(answers, 1);
    // The id must be free again, as the next case asks under the same one.
    EXPECT_EQ(LockQuestion::questionFor("q1"), nullptr);
  }
}

// The notices of a lock as the user reads them: a forced lock names what
// it closed, a lock that did not happen says so and why, a lock that lost
// the last changes says that.
TEST(LockNotices, Screenshots) {
  const std::vector<std::pair<std::string, VaultNotice>> notices = {
      {"notice-force-locked", VaultNotice::ForcedLock{{"soffice", "bash"}}},
      {"notice-not-locked", VaultNotice::StaysUnlocked{}},
      {"notice-not-locked-disk-full", VaultNotice::StaysUnlocked{FenwardenError::syncFailed(false, "No space left")}},
      {"notice-changes-lost", VaultNotice::ChangesLost{}},
  };
  for (const auto& [name, notice] : notices) {
    const auto [title, body] = noticeText(notice, "Work");
    // The label reads its text as HTML, so title and body are escaped to keep a name with "<" in
    // it from being taken for a tag. The two-argument arg() fills both places in one pass, so a
    // "%2" inside the title is not replaced.
    QLabel bubble(QStringLiteral("<b>%1</b><br>%2").arg(QString::fromStdString(title).toHtmlEscaped(),
                                                        QString::fromStdString(body).toHtmlEscaped()));
    bubble.setWordWrap(true);
    // With a fixed width and word wrap the height follows the length of the text, so the check
    // below tells whether text was laid out.
    bubble.setFixedWidth(360);
    bubble.setMargin(12);
    bubble.show();
    QApplication::processEvents();
    const QImage shot = test::screenshot(&bubble, name);
    EXPECT_GE(shot.height(), 40) << name;
  }
}

// The alert takes its clock, its executor and its process calls from a static environment. SetUp
// installs this test's own and TearDown removes it, so that no timer or alert carries over to the
// next test.
class LockStuckAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last two entries are the check whether a process holds a path and the sender of the
    // signal. Left empty they stand for the real ones, which the test with forked processes
    // depends on.
    LockStuckAlert::setEnvironmentForTesting({clock, main, {}, {}});
  }
  void TearDown() override { LockStuckAlert::resetForTesting(); }

  AlertDialog* shown(const QString& id) {
    test::processUntil([&] {
      auto* a = LockStuckAlert::alertFor(id);
      return a && a->isVisible();
    });
    return LockStuckAlert::alertFor(id);
  }

  // Both are made with the fixture object, before SetUp hands them over.
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<ManualExecutor> main = ManualExecutor::create();
};

TEST_F(LockStuckAlertTest, NamesTheDriveAndItsHolders) {
  LockStuckAlert::present("v1", "KAVRI", "/run/media/me/KAVRI", {{4101, "soffice"}, {4102, "vim"}}, [] {});
  AlertDialog* alert = shown("v1");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->windowTitle(), QStringLiteral("\u201CKAVRI\u201D is still mounted"));
  // Unlike the lock question, this alert gives each process its own row with its pid.
  EXPECT_EQ(alert->informativeText(),
            QStringLiteral("The key has been wiped from memory, but the disk can\u2019t be ejected because it is in "
                           "use. KAVRI keeps retrying in the background.\n\nUsing /run/media/me/KAVRI:\n"
                           "\u2022 soffice (pid 4101)\n\u2022 vim (pid 4102)"));
  EXPECT_EQ(buttonTitles(*alert), (QStringList{"Quit These Apps and Lock", "Keep Retrying"}));
  test::screenshot(alert, "lock-stuck-holders");
  // A second notice for the same drive shows no second alert.
  LockStuckAlert::present("v1", "KAVRI", "/run/media/me/KAVRI", {}, [] {});
  EXPECT_EQ(LockStuckAlert::alertFor("v1"), alert);
  alert->buttons()[1]->click();  // Keep Retrying: nothing more
  // Read straight after the click with no event loop in between, so the click itself must have
  // dropped the entry.
  EXPECT_EQ(LockStuckAlert::alertFor("v1"), nullptr);
  // Keep Retrying leaves the background retry alone and schedules nothing of its own.
  EXPECT_EQ(clock->scheduledCount(), 0u);
}

// With no process to quit, the quit button would have nothing to act on, so only one button is
// offered and Return presses it.
TEST_F(LockStuckAlertTest, WithoutHoldersOnlyKeepRetrying) {
  bool retried = false;
  LockStuckAlert::present("v2", "KAVRI", "/run/media/me/KAVRI", {}, [&] { retried = true; });
  AlertDialog* alert = shown("v2");
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->informativeText().endsWith(
      QStringLiteral("No app of yours was found holding it \u2014 it may be a system process (e.g. the search "
                     "indexer).")));
  EXPECT_EQ(buttonTitles(*alert), QStringList{"Keep Retrying"});
  test::screenshot(alert, "lock-stuck-no-holders");
  QTest::keyClick(alert, Qt::Key_Return);
  // A minute is far more than the two seconds after which the quit button's retry runs, so a retry
  // wrongly scheduled here would show.
  clock->advance(1min);
  main->runAll();
  EXPECT_FALSE(retried);
}

TEST_F(LockStuckAlertTest, TheDriveLockingClosesItsAlertAndQuitsNothing) {
  std::vector<pid_t> signalled;
  // The check says yes for every pid, so quitting would surely reach the fake sender; an empty
  // list then proves that it was not tried. The fake also keeps the made-up pid 4101 from being
  // signalled for real.
  LockStuckAlert::setEnvironmentForTesting(
      {clock, main, [](pid_t, const fs::path&) { return true; }, [&](pid_t pid) { signalled.push_back(pid); }});
  bool retried = false;
  LockStuckAlert::present("v3", "KAVRI", "/mnt/x", {{4101, "soffice"}}, [&] { retried = true; });
  AlertDialog* alert = shown("v3");
  ASSERT_NE(alert, nullptr);
  QPointer<AlertDialog> watch(alert);
  LockStuckAlert::dismiss("v3");
  EXPECT_TRUE(test::processUntil([&] { return !watch || !watch->isVisible(); }));
  clock->advance(1min);
  main->runAll();
  EXPECT_TRUE(signalled.empty());
  EXPECT_FALSE(retried);
  EXPECT_EQ(LockStuckAlert::alertFor("v3"), nullptr);
}

TEST_F(LockStuckAlertTest, ADismissBeforeTheAlertIsShownShowsNothing) {
  LockStuckAlert::present("v4", "KAVRI", "/mnt/x", {}, [] {});
  // Comes before any event has run, so the alert has not had a chance to appear.
  LockStuckAlert::dismiss("v4");
  QApplication::processEvents();
  // A second round also runs what the first one may have queued.
  QApplication::processEvents();
  // Searches the windows themselves and not alertFor(), since a window could be up although its
  // entry is gone.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* a = qobject_cast<AlertDialog*>(w)) {
      EXPECT_FALSE(a->isVisible() && a->windowTitle().contains("KAVRI"));
    }
  }
}

// "Quit These Apps and Lock" with real processes: only a process that still
// holds the volume is signalled, never pid 1 or the application itself; the
// retry runs two seconds later.
TEST_F(LockStuckAlertTest, QuitSignalsOnlyProcessesThatStillHoldTheVolume) {
  const fs::path volume = test::scratchFolder("volume");
  auto child = [&](const fs::path& cwd) {
    // The child holds a folder simply by having it as its working directory, and sleeps until a
    // signal ends it. It leaves through _exit so that it does not run the exit handlers copied
    // from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(2);
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t holder = child(volume);
  // A live process that does not hold the volume, like a pid that was given to another program
  // after the list was made.
  const pid_t elsewhere = child("/");
  // fork() returns before the child has changed its folder, so the test waits until the hold can
  // be seen.
  ASSERT_TRUE(test::processUntil([&] { return processHoldsPath(holder, volume); }));
  EXPECT_FALSE(processHoldsPath(elsewhere, volume));

  LockStuckAlert::setEnvironmentForTesting({clock, main, {}, {}});
  bool retried = false;
  // Of the four listed processes only the last may be signalled: the first two are pid 1 and this
  // test itself, and the third sits in "/".
  LockStuckAlert::present(
      "v5", "KAVRI", QString::fromStdString(volume.string()),
      {{1, "systemd"}, {::getpid(), "FenwardenApp"}, {elsewhere, "reused"}, {holder, "editor"}},
      [&] { retried = true; });
  AlertDialog* alert = shown("v5");
  ASSERT_NE(alert, nullptr);
  alert->buttons()[0]->click();

  int status = 0;
  // Blocks until the child has ended, and reaps it.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  // Death by the signal itself; a child whose chdir failed would show exit code 2 instead.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0);  // still running
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, &status, 0);

  // Checks the delay from both sides: nothing at 1999 ms, the retry at 1999 + 1 = 2000 ms.
  clock->advance(1999ms);
  main->runAll();
  EXPECT_FALSE(retried);
  clock->advance(1ms);
  main->runAll();
  EXPECT_TRUE(retried);
}

}  // namespace
}  // namespace kavri
