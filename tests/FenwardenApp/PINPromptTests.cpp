/*
 * Exercises the PIN prompt from both sides: a worker thread blocks in PINPrompt::request while the
 * test, on the main thread, types into the dialog or closes it. The main thread must keep turning
 * the event loop while a worker waits, so the tests go through showing() and await() and never
 * block on a future first. The prompt's window, hooks and generation counter are static and
 * shared, which is why the fixture resets them around each test. At most one prompt window is
 * current, be it PIN entry, touch or key insertion, and current() looks it up afresh each time
 * because requests replace it.
 */
#include "FenwardenApp/PINPrompt.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/RecoveryPrompt.hpp"

namespace kavri {
namespace {

using Purpose = PINPrompt::Purpose;
using Answer = std::optional<SecureBytes>;

// Gives a missing answer a visible form, so that "no PIN" cannot be confused with an empty one.
std::string text(const Answer& answer) {
  if (!answer) return "<none>";
  const auto bytes = answer->bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Null when no prompt window is up, which the tests also use to check that it has gone.
AlertDialog* current() { return qobject_cast<AlertDialog*>(PINPrompt::currentWindow()); }

// Found by object name; null when there is no window or it has no PIN field, as with the touch
// window.
QLineEdit* pinField() { return current() ? current()->findChild<QLineEdit*>(QStringLiteral("pinField")) : nullptr; }

// The window that is up shows `message`.
bool showing(const QString& message) {
  // Looks the window up again on each turn, since it may be created or replaced while waiting. The
  // message tells which kind of window is up, but not which request it belongs to.
  return test::processUntil([&] { return current() && current()->isVisible() && current()->informativeText() == message; });
}

class PINPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test left behind before this test's own hook is installed.
    PINPrompt::resetForTesting();
    // The hook captures the fixture, so the count starts at zero for each test.
    PINPrompt::setCancelInFlight([this] { ++cancels; });
  }
  void TearDown() override {
    PINPrompt::resetForTesting();
    // Lets closes and deletions already queued run now rather than in the next test.
    QApplication::processEvents();
  }

  // A key operation's PIN callback on a thread of its own.
  std::future<Answer> requestFromWorker(Purpose purpose = Purpose::unlock, QString label = "KAVRI") {
    // launch::async forces a real thread; a deferred call would run on the main thread inside
    // get(). The arguments are captured by value because the worker outlives this function. The
    // future's destructor waits for the worker, so a test must get its request answered before
    // leaving.
    return std::async(std::launch::async, [purpose, label] { return PINPrompt::request(label, purpose); });
  }
  static Answer await(std::future<Answer>& answer) {
    // Waiting for zero seconds only polls, leaving the main thread to run the dialog that produces
    // the answer. get() empties the future, so each one can be awaited once.
    EXPECT_TRUE(test::processUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }

  // How often the cancel-in-flight hook ran in this test.
  int cancels = 0;
};

// The main path: type, confirm, answer the worker, then show the touch window under the same
// title.
TEST_F(PINPromptTest, APINTypedOnTheDialogReachesTheWorkerAndTheTouchWindowFollows) {
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Unlock KAVRI Drive"));
  EXPECT_TRUE(PINPrompt::isPresenting());
  ASSERT_NE(pinField(), nullptr);
  EXPECT_EQ(pinField()->size(), QSize(240, 24));
  EXPECT_EQ(pinField()->echoMode(), QLineEdit::Password);
  QTest::keyClicks(pinField(), QStringLiteral("1234"));
  // Becomes two bytes in UTF-8, c3 a9, so the answer checked below has six bytes for five
  // characters.
  pinField()->insert(QStringLiteral("\u00e9"));
  // QPointer turns null when the field is deleted, so the later checks do not touch a widget that
  // is gone.
  QPointer<QLineEdit> field = pinField();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(text(await(answer)), "1234\xc3\xa9");
  // The typed PIN left the widget at once; the dialog itself is deleted.
  EXPECT_TRUE(!field || field->text().isEmpty());
  EXPECT_TRUE(test::processUntil([&] { return !field; }));
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Unlock KAVRI Drive"));
  EXPECT_TRUE(PINPrompt::isPresenting());
}

TEST_F(PINPromptTest, APINWithANULCharacterIsRefusedByTheField) {
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  // The length is given because the text has a NUL at index 4; without it the conversion would
  // stop at "abcd". The field drops the whole insertion instead of keeping the part before the
  // NUL.
  pinField()->insert(QString::fromUtf16(u"abcd\0efgh", 9));
  EXPECT_EQ(pinField()->text(), QString());
  QTest::keyClicks(pinField(), QStringLiteral("abcd"));
  // In the PIN dialog button 0 is OK and button 1 is Cancel.
  current()->buttons()[0]->click();
  EXPECT_EQ(text(await(answer)), "abcd");
}

// Fault: a 10,000-character PIN went on to the key, which refuses anything
// past 63 bytes (and anything under 4 characters) and counts a try for it.
TEST_F(PINPromptTest, APINNoKeyTakesIsRefusedInTheDialogWithItsReason) {
  const QString tooShort = QStringLiteral("At least 4 characters.");
  const QString tooLong =
      QStringLiteral("Too long: a PIN can have at most 63 bytes (an accented letter counts as two or more).");
  // The lower limit counts characters: the key symbol takes two UTF-16 units, so the second case
  // has four units but three characters. The upper limit counts UTF-8 bytes: 32 accented letters
  // make 64 and are refused, 31 and an "x" make 63 and pass.
  const struct {
    const char* name;
    QString typed;
    // Empty when the PIN is acceptable.
    std::optional<QString> refusal;
  } cases[] = {
      {"three characters", QStringLiteral("123"), tooShort},
      {"three letters, one of them two code units", QString::fromUtf16(u"ab🔑"), tooShort},
      {"ten thousand characters", QString(10000, QChar('7')), tooLong},
      {"64 bytes", QString(32, QChar(0x00e9)), tooLong},
      {"63 bytes", QString(31, QChar(0x00e9)) + QChar('x'), std::nullopt},
      // Typed decomposed it is 94 bytes; it goes to the key composed, in 63.
      {"63 bytes once composed",
       QString(31, QChar('e')).replace(QStringLiteral("e"), QString::fromUtf16(u"e\u0301")) + QChar('x'), std::nullopt},
      {"four decomposed letters", QString::fromUtf16(u"e\u0301e\u0301e\u0301e\u0301"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is checked on its own for each case; only refused PINs go on to the dialog, as an
    // accepted one would simply be answered.
    EXPECT_EQ(PINPrompt::typedPINError(c.typed), c.refusal);
    if (!c.refusal) continue;
    auto answer = requestFromWorker();
    ASSERT_TRUE(showing(PINPrompt::enterPIN));
    pinField()->setText(c.typed);
    current()->buttons()[0]->click();
    ASSERT_TRUE(showing(*c.refusal)) << "the dialog stays, saying why";
    // The worker is still blocked, so the refused PIN was not passed on.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The same dialog takes a corrected PIN, and the same request receives it.
    pinField()->setText(QStringLiteral("2468"));
    current()->buttons()[0]->click();
    EXPECT_EQ(text(await(answer)), "2468");
    // An accepted PIN brings up the touch window; it is closed so that the next round starts with
    // none.
    PINPrompt::dismiss();
    QApplication::processEvents();
  }
}

TEST_F(PINPromptTest, CancelAnEmptyEntryOrEscapeAnswerNoneAndShowNoWaitWindow) {
  // The actions look up the window when they run, because each round has a dialog of its own.
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"Cancel", [] { current()->buttons()[1]->click(); }},
      {"Escape", [] { QTest::keyClick(pinField(), Qt::Key_Escape); }},
      {"empty OK", [] { current()->buttons()[0]->click(); }},
  };
  for (const auto& [how, act] : ways) {
    SCOPED_TRACE(how);
    auto answer = requestFromWorker();
    ASSERT_TRUE(showing(PINPrompt::enterPIN));
    act();
    EXPECT_EQ(text(await(answer)), "<none>");
    QApplication::processEvents();
    // No touch window follows, since without a PIN there is no key operation to wait for.
    EXPECT_EQ(current(), nullptr);
    EXPECT_FALSE(PINPrompt::isPresenting());
  }
}

TEST_F(PINPromptTest, PullingTheKeyDismissesTheDialogFromAnotherThread) {
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  QPointer<QWidget> dialog = current();
  // A half-typed PIN must be dropped, not delivered as the answer.
  QTest::keyClicks(pinField(), QStringLiteral("12"));
  // The main thread is blocked in join() here, so dismiss() must return without waiting for it.
  // The window itself closes later, when the event loop turns.
  std::thread([] { PINPrompt::dismiss(); }).join();
  EXPECT_EQ(text(await(answer)), "<none>");
  EXPECT_TRUE(test::processUntil([&] { return !dialog || !dialog->isVisible(); }));
  EXPECT_FALSE(PINPrompt::isPresenting());
}

TEST_F(PINPromptTest, ANewerRequestReplacesTheEarlierDialog) {
  auto first = requestFromWorker(Purpose::unlock, "First");
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  QPointer<QWidget> firstDialog = current();
  auto second = requestFromWorker(Purpose::create, "Second");
  // The earlier worker is released with no answer as soon as it is replaced; otherwise it would
  // wait for a dialog that no longer exists.
  EXPECT_EQ(text(await(first)), "<none>");
  // Both dialogs show the same message, so showing() could match the first one; the window must
  // also differ from it.
  ASSERT_TRUE(test::processUntil([&] { return current() && current() != firstDialog && current()->isVisible(); }));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Create KAVRI"));
  QTest::keyClicks(pinField(), QStringLiteral("9876"));
  current()->buttons()[0]->click();
  EXPECT_EQ(text(await(second)), "9876");
}

// Shutting down must release a blocked worker, or joining it at exit would hang.
TEST_F(PINPromptTest, QuittingAnswersEveryWaitingThread) {
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  PINPrompt::shutdown();
  EXPECT_EQ(text(await(answer)), "<none>");
  // Later requests answer at once.
  auto late = requestFromWorker();
  EXPECT_EQ(text(await(late)), "<none>");
  EXPECT_EQ(current(), nullptr);
}

TEST_F(PINPromptTest, ARequestWhileTheTouchWindowIsUpReplacesItAndBringsItBack) {
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::unlock);
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  QPointer<QWidget> touch = current();
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  // The old window may be deleted or merely hidden by now; both count as gone.
  EXPECT_TRUE(!touch || !touch->isVisible());
  QTest::keyClicks(pinField(), QStringLiteral("4321"));
  current()->buttons()[0]->click();
  EXPECT_EQ(text(await(answer)), "4321");
  EXPECT_TRUE(showing(PINPrompt::touchMessage));
}

TEST_F(PINPromptTest, OnTheMainThreadTheDialogAnswersDirectly) {
  // promptOnMain does not return until it is answered, so the typing is queued beforehand and runs
  // inside the dialog's own event loop.
  QTimer::singleShot(0, [] {
    ASSERT_TRUE(showing(PINPrompt::enterPIN));
    QTest::keyClicks(pinField(), QStringLiteral("2468"));
    current()->buttons()[0]->click();
  });
  const Answer answer = PINPrompt::promptOnMain("KAVRI", false, Purpose::unlock);
  EXPECT_EQ(text(answer), "2468");
  EXPECT_EQ(current(), nullptr);  // thenWait false: no touch window
}

TEST_F(PINPromptTest, ShowingTheSameWaitKindAgainChangesNothing) {
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::unlock);
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  QWidget* window = current();
  // Each real change of window moves this counter. The second call differs in label and purpose
  // but not in kind, so the window, the counter and the first title all stay.
  const auto generation = PINPrompt::generation();
  PINPrompt::showWaitingForTouch("Other", Purpose::create);
  EXPECT_EQ(current(), window);
  EXPECT_EQ(PINPrompt::generation(), generation);
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Unlock KAVRI Drive"));
}

// Each way of closing must run the window's own hook exactly once and leave the key-operation hook
// alone, since no operation has started. The checks follow without turning the event loop, so the
// hook has to run during the action itself.
TEST_F(PINPromptTest, CancellingTheInsertWindowRunsTheHookOnly) {
  const std::vector<std::pair<const char*, std::function<void(AlertDialog*)>>> ways = {
      {"Cancel", [](AlertDialog* w) { w->buttons()[0]->click(); }},
      {"Escape", [](AlertDialog* w) { QTest::keyClick(w, Qt::Key_Escape); }},
      {"close", [](AlertDialog* w) { w->close(); }},
  };
  for (const auto& [how, act] : ways) {
    SCOPED_TRACE(how);
    int hooks = 0;
    PINPrompt::showWaitingForInsert("KAVRI", [&] { ++hooks; });
    ASSERT_TRUE(showing(PINPrompt::insertMessage));
    act(current());
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(PINPrompt::isPresenting());
    EXPECT_EQ(current(), nullptr);
  }
}

TEST_F(PINPromptTest, TheInsertWindowOffersTheRecoveryPhraseInstead) {
  int cancelled = 0;
  int recovered = 0;
  bool windowGoneFirst = false;
  // The third argument is optional and adds the second button. The order is recorded inside the
  // callback, because afterwards the window would be gone either way.
  PINPrompt::showWaitingForInsert("KAVRI", [&] { ++cancelled; }, [&] {
    ++recovered;
    windowGoneFirst = !PINPrompt::isPresenting() && current() == nullptr;
  });
  ASSERT_TRUE(showing(PINPrompt::insertMessage));
  AlertDialog* window = current();
  ASSERT_EQ(window->buttons().size(), 2);
  EXPECT_EQ(window->buttons()[0]->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(window->buttons()[1]->text(), QStringLiteral(u"Use the recovery phrase instead\u2026"));
  EXPECT_FALSE(test::screenshot(window, "unlock-insert-key").isNull());
  window->buttons()[1]->click();
  EXPECT_EQ(recovered, 1);
  // Choosing the phrase is not a cancellation, so the first callback stays silent.
  EXPECT_EQ(cancelled, 0);
  EXPECT_TRUE(windowGoneFirst) << "the recovery dialog is not stacked under the insert window";
  EXPECT_EQ(cancels, 0) << "nothing was in flight to cancel";

  // Without a way there, only Cancel.
  PINPrompt::showWaitingForInsert("KAVRI", [] {});
  ASSERT_TRUE(showing(PINPrompt::insertMessage));
  EXPECT_EQ(current()->buttons().size(), 1);
}

// The touch window belongs to a running key operation, so closing it calls the shared cancel hook
// and not the hook of the insert window it replaced.
TEST_F(PINPromptTest, CancellingTheTouchWindowCancelsKeyOperations) {
  int hooks = 0;
  PINPrompt::showWaitingForInsert("KAVRI", [&] { ++hooks; });
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::create);  // replaces it, and its hook
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Create KAVRI"));
  QTest::keyClick(current(), Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(current(), nullptr);
}

TEST_F(PINPromptTest, ALateDismissLeavesANewerWindowAlone) {
  PINPrompt::showWaitingForInsert("KAVRI", [] {});
  ASSERT_TRUE(showing(PINPrompt::insertMessage));
  // Requested from a pool thread; before its close runs on the main thread,
  // the main thread shows a new window.
  std::thread([] { PINPrompt::dismiss(); }).join();
  // Shown while the close of the insert window is still queued. That close has to notice that it
  // was meant for an earlier window.
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::unlock);
  QWidget* touch = current();
  // The second turn handles whatever the first one posted.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(current(), touch);
  EXPECT_TRUE(touch->isVisible());
  EXPECT_TRUE(PINPrompt::isPresenting());
}

TEST_F(PINPromptTest, ADismissBeforeAQueuedShowCancelsIt) {
  // Both calls are queued before the main thread runs either. The dismiss must count against the
  // pending show although no window exists yet.
  std::thread([] {
    PINPrompt::showWaitingForTouch("KAVRI", Purpose::unlock);
    PINPrompt::dismiss();
  }).join();
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(current(), nullptr);
  EXPECT_FALSE(PINPrompt::isPresenting());
}

// An idle dismiss must not move the counter, or it could invalidate a show that comes after it.
TEST_F(PINPromptTest, ADismissWithNothingUpDoesNothing) {
  const auto generation = PINPrompt::generation();
  PINPrompt::dismiss();
  QApplication::processEvents();
  EXPECT_EQ(PINPrompt::generation(), generation);
  EXPECT_FALSE(PINPrompt::isPresenting());
}

TEST_F(PINPromptTest, ADismissNeverClosesAnotherModalWindow) {
  // The recovery dialog is modal and not a prompt window, so it never becomes current(), and
  // dismissing the touch window must leave it open.
  auto recovery = RecoveryPrompt::make([](const SecureBytes&) { return false; });
  recovery.alert->openModal();
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::unlock);
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  PINPrompt::dismiss();
  QApplication::processEvents();
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(recovery.alert->isVisible());
  EXPECT_EQ(recovery.alert->result(), 0);
  // Closed by hand, as nothing in the fixture does it.
  recovery.alert->abort();
}

TEST_F(PINPromptTest, Screenshots) {
  auto answer = requestFromWorker();
  ASSERT_TRUE(showing(PINPrompt::enterPIN));
  QTest::keyClicks(pinField(), QStringLiteral("1234"));
  QImage shot = test::screenshot(current(), "pin-prompt");
  EXPECT_GE(shot.width(), 300);
  EXPECT_LE(shot.width(), 600);
  // Cancelling releases the worker without bringing up a touch window; await() then collects the
  // answer before the next windows are shown.
  current()->buttons()[1]->click();
  await(answer);

  PINPrompt::showWaitingForInsert("KAVRI", [] {});
  ASSERT_TRUE(showing(PINPrompt::insertMessage));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Unlock KAVRI Drive"));
  shot = test::screenshot(current(), "wait-insert");
  EXPECT_GE(shot.width(), 300);
  PINPrompt::showWaitingForTouch("KAVRI", Purpose::create);
  ASSERT_TRUE(showing(PINPrompt::touchMessage));
  EXPECT_EQ(current()->windowTitle(), QStringLiteral("Create KAVRI"));
  // The touch window stays above others so the request is seen, yet it is not modal and does not
  // block the rest of the application.
  EXPECT_TRUE(current()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(current()->isModal());
  test::screenshot(current(), "wait-touch");
}

}  // namespace
}  // namespace kavri
