// The decoy-password wizard driven offscreen: its texts in both modes, the
// form's checks, and whole runs over the registry's own decoy code (images
// are plain folders, the registry runs on a ManualExecutor).
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

#include "AppTestSupport.hpp"
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"
#include "FenwardenApp/Wizards/StepDots.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/DecoyTestSupport.hpp"

namespace kavri {
namespace {

using Mode = SetDecoyPasswordView::Mode;
using Phase = SetDecoyPasswordView::Phase;
using View = SetDecoyPasswordView;

// The literals contain characters such as the curly apostrophe, so they are decoded as UTF-8.
// Decoding ends at the first NUL, so text with a NUL inside has to be built another way.
QString q(const char* text) { return QString::fromUtf8(text); }

// Looks in the footer alone, so buttons elsewhere in the step do not count. Tests compare the
// whole list, which also catches an extra button or a changed order.
std::vector<QString> buttonTitles(const WizardScaffold* step) {
  std::vector<QString> titles;
  for (auto* button : step->footer()->findChildren<QPushButton*>()) titles.push_back(button->text());
  return titles;
}

// A label that holds the text but is hidden does not count, so the window must be on screen before
// this is asked.
bool shows(const View& window, const QString& text) {
  for (QLabel* label : window.step()->findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisible()) return true;
  }
  return false;
}

// Replaces what the fields held, without key events. It needs the form on view, because the
// password field's accessor returns null once the work has begun.
void type(View& window, const QString& first, const QString& second) {
  window.passwordField()->setText(first);
  window.confirmField()->setText(second);
}

// What a scripted registry operation was given, and its answer.
struct Script {
  int calls = 0;
  std::string password;
  std::optional<SecureBytes> shared;  // shares the caller's buffer
  std::function<void(Outcome<void>)> done;

  // The callback records the call and keeps the answer without giving it, so the wizard stays in
  // the working phase until a test calls done. It holds this script's address, so the script must
  // still exist when the form is saved.
  View::Services services() {
    return {[this](const SecureBytes& pw, VaultItemPtr, std::function<void(Outcome<void>)> answer) {
      ++calls;
      // Copies the bytes with their explicit length. This copy stays readable after the shared
      // buffer has been wiped, which lets a test check both the value and the wiping.
      password.assign(reinterpret_cast<const char*>(pw.bytes().data()), pw.size());
      shared = pw;
      done = std::move(answer);
    }};
  }
};

// Owns the wizard window and puts the rig's registry in place as the shared one. A test opens a
// window, saves, and then either answers through a Script or calls settleWizard to let the
// registry do the work. The window lives in the fixture so that a test can destroy it in the
// middle of a run.
class DecoyWizardTest : public test::DecoyTest {
 protected:
  void SetUp() override {
    DecoyTest::SetUp();
    startWithPINDrive();
    // One of the conditions for setting a decoy; the refusal test below clears it again and leaves
    // the drive locked.
    rig.registry->markRealPartitionLimited(rig.item(0)->id);
    // The windows reach the registry the way the application's do.
    VaultRegistry::installShared(rig.registry);
  }
  void TearDown() override {
    // The window goes first, while the shared registry is still installed, and the registry is
    // withdrawn before the base class takes the rig down.
    window_.reset();
    VaultRegistry::installShared(nullptr);
    DecoyTest::TearDown();
  }

  // The window is offered for an unlocked drive only; unless told, the
  // drive is unlocked first.
  View& open(Mode mode, View::Services services = {}, bool unlocked = true) {
    // A failed unlock is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value; the test carries on with the window.
    if (unlocked) {
      EXPECT_TRUE(unlockReal());
    }
    // The new window is built before the assignment destroys the previous one. A reference from an
    // earlier open() is invalid from then on, so loops take a new one each time round.
    window_ = std::make_unique<View>(rig.item(0), mode, [this] { ++closes_; }, std::move(services));
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }

  // Save through Return in the confirmation field, as the user would.
  static void pressReturn(View& window) { QTest::keyClick(window.confirmField(), Qt::Key_Return); }

  // Runs the registry and the event loop until the wizard leaves `working`.
  bool settleWizard() {
    // The condition itself handles Qt's pending events, so whatever is queued for the window takes
    // effect before its phase is read. The result is false if the phase never changes, and callers
    // assert on it.
    return runUntil([this] {
      QCoreApplication::processEvents();
      return window_->phase() != Phase::working;
    });
  }

  std::filesystem::path root() { return rig.item(0)->layout.root; }

  std::unique_ptr<View> window_;
  // Counts calls of the close callback; loops that close several windows set it back to zero.
  int closes_ = 0;
};

// Both modes share one form and differ in titles, introduction and placeholder. The rest is
// checked alike for each: hidden input, empty fields, no error, and Save as the default button.
TEST_F(DecoyWizardTest, EachModeOpensOnItsOwnFormWithEmptyFields) {
  struct Case {
    Mode mode;
    const char* windowTitle;
    const char* title;
    const QString& intro;
    const char* field;
  };
  const std::vector<Case> cases = {
      {Mode::create, "Create a decoy drive", "Set decoy password", View::createIntroduction, "Decoy drive password"},
      {Mode::change, "Change decoy password", "Change decoy password", View::changeIntroduction,
       "New decoy drive password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    View& window = open(c.mode);
    EXPECT_EQ(window.phase(), Phase::form);
    EXPECT_EQ(window.windowTitle(), q(c.windowTitle));
    EXPECT_EQ(window.step()->icon(), QStringLiteral("theatermasks.fill"));
    EXPECT_EQ(window.step()->titleLabel()->text(), q(c.title));
    EXPECT_EQ(window.step()->subtitleLabel(), nullptr);
    EXPECT_EQ(window.step()->stepDots(), nullptr);
    EXPECT_TRUE(shows(window, c.intro));
    EXPECT_TRUE(shows(window, q("Your password must be at least 4 characters long. We recommend using 8 characters "
                                "for better security. Don\u2019t reuse your PIN for the real drive.")));
    EXPECT_EQ(window.passwordField()->placeholderText(), q(c.field));
    EXPECT_EQ(window.confirmField()->placeholderText(), q("Confirm password"));
    for (QLineEdit* field : {window.passwordField(), window.confirmField()}) {
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(field->text().isEmpty());
    }
    EXPECT_FALSE(window.error());
    EXPECT_FALSE(window.errorLabel()->isVisible());
    EXPECT_EQ(buttonTitles(window.step()), (std::vector<QString>{q("Cancel"), q("Save")}));
    EXPECT_TRUE(window.mainButton()->isDefault());
    EXPECT_EQ(window.width(), WizardScaffold::frameWidth);

    // Escape leaves the wizard alone; Cancel closes it.
    QTest::keyClick(window.passwordField(), Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(closes_, 0);
    // Cancel is the footer's first button, as the title list above has just established.
    QTest::mouseClick(window.step()->footer()->findChildren<QPushButton*>().at(0), Qt::LeftButton);
    EXPECT_EQ(closes_, 1);
    closes_ = 0;
  }
}

// The length is counted in code points after composition. The accents text has eight as typed and
// four composed, so it passes; a, b, e and a combining accent are four as typed but compose to
// three, so it fails. Each emoji family is five code points that do not compose, making 15. The
// length rule comes before the comparison, so a short pair that also differs gets the length
// message.
TEST_F(DecoyWizardTest, CountsCodePointsAsEveryPINIsCountedAndComparesCanonicalForms) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::optional<const char*> error;  // none: the password is accepted
  };
  const char* accents = "e\u0301a\u0300o\u0302u\u0308";  // four letters, eight code points
  const char* families = "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467"
                         "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // three characters, 15 code points
  const std::vector<Case> cases = {
      {"three characters", "abc", "abc", "At least 4 characters."},
      {"exactly four", "abcd", "abcd", std::nullopt},
      {"four accented letters", accents, accents, std::nullopt},
      // Counted as every PIN is: in code points, which the key counts too.
      {"three joined emoji", families, families, std::nullopt},
      {"three letters and a combining accent they take in", "abe\u0301", "abe\u0301", "At least 4 characters."},
      {"empty confirmation", "abcdef", "", "The two passwords don\u2019t match."},
      {"different confirmation", "abcdef", "abcdeg", "The two passwords don\u2019t match."},
      {"too short and different: length only", "abc", "xyz", "At least 4 characters."},
      {"composed and decomposed", "caf\u00E9!", "cafe\u0301!", std::nullopt},
      {"spaces count and are kept", "  ab", "  ab", std::nullopt},
      {"empty", "", "", "At least 4 characters."},
  };
  EXPECT_EQ(View::ruleError(q(accents)), std::nullopt);
  // Makes sure the literal really is decomposed: four letters plus four combining marks. If it
  // were already composed, the case would say nothing about how the length is counted.
  EXPECT_EQ(q(accents).size(), 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case, so that the call count starts at zero.
    Script script;
    View& window = open(Mode::create, script.services());
    type(window, q(c.first), q(c.second));
    pressReturn(window);
    if (c.error) {
      EXPECT_EQ(window.phase(), Phase::form);
      EXPECT_EQ(window.error(), std::optional<QString>(q(*c.error)));
      EXPECT_TRUE(window.errorLabel()->isVisible());
      EXPECT_EQ(window.errorLabel()->text(), q(*c.error));
      EXPECT_EQ(window.passwordField()->text(), q(c.first)) << "what was typed stays";
      EXPECT_EQ(window.confirmField()->text(), q(c.second));
      // A rejected form must not reach the registry.
      EXPECT_EQ(script.calls, 0);
    } else {
      EXPECT_EQ(window.phase(), Phase::working);
      EXPECT_EQ(script.calls, 1);
      // In the composed and decomposed case the two fields match yet hold different bytes, so this
      // also shows that composition serves the checks and does not alter what is sent.
      EXPECT_EQ(script.password, std::string(c.first)) << "the first field's text goes, as typed, in UTF-8";
    }
  }
}

// Fault: a password with a NUL in it was set, though the key layer cuts a
// PIN at its first NUL and the PIN prompt refuses one; and one longer than
// the PIN prompt takes was set too. Neither could ever open its decoy.
TEST_F(DecoyWizardTest, APasswordThePINPromptCannotTakeIsRefusedWithItsReason) {
  // The length is given explicitly because a NUL would otherwise end the string: four letters, the
  // NUL and four letters make 9 units.
  const QString nul = QString::fromUtf16(u"abcd\0efgh", 9);
  // The limit is 63 UTF-8 bytes of the composed text. 32 accented letters of two bytes make 64 and
  // are refused. In the last case 31 letters take three bytes each when decomposed, and with the x
  // that is 94; composed they take two each, so 62 + 1 = 63 is accepted.
  const struct {
    const char* name;
    QString typed;
    std::optional<QString> error;
  } cases[] = {
      {"a NUL inside", nul, View::nulMessage},
      {"64 bytes", QString(32, QChar(0x00e9)), View::tooLongMessage},
      {"63 bytes", QString(63, QChar('a')), std::nullopt},
      {"63 bytes composed, 94 as typed",
       QString(31, QChar('e')).replace(QStringLiteral("e"), QString::fromUtf16(u"e\u0301")) + QChar('x'), std::nullopt},
  };
  EXPECT_EQ(View::nulMessage, q("A password can\u2019t contain the NUL character."));
  EXPECT_EQ(View::tooLongMessage,
            q("Too long: a password can have at most 63 bytes (an accented letter counts as two or more)."));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    View& window = open(Mode::create, script.services());
    type(window, c.typed, c.typed);
    pressReturn(window);
    EXPECT_EQ(window.error(), c.error);
    // An accepted password reaches the operation once; a refused one does not reach it at all.
    EXPECT_EQ(script.calls, c.error ? 0 : 1);
  }
}

TEST_F(DecoyWizardTest, SaveClearsAnEarlierMessageAndEmptiesTheFieldsBeforeTheWork) {
  Script script;
  View& window = open(Mode::create, script.services());
  // The form's height before any message, to compare with the height once the error line is there.
  const int bare = window.height();
  type(window, q("abc"), q("abc"));
  pressReturn(window);
  ASSERT_EQ(window.error(), std::optional<QString>(q("At least 4 characters.")));
  EXPECT_GT(window.height(), bare) << "the window makes room for the message line";
  type(window, q("abcdef"), q("abcdeX"));
  QTest::mouseClick(window.mainButton(), Qt::LeftButton);
  EXPECT_EQ(window.error(), std::optional<QString>(View::mismatchMessage)) << "the newer message replaces the old";
  EXPECT_FALSE(test::screenshot(&window, "decoy-create-form-error").isNull());
  // The fields are fetched now because passwordField() returns null after Save. The checks below
  // read them right after the click and rely on the widgets still existing then.
  QLineEdit* first = window.passwordField();
  QLineEdit* second = window.confirmField();
  type(window, q("abcdef"), q("abcdef"));
  QTest::mouseClick(window.mainButton(), Qt::LeftButton);

  EXPECT_FALSE(window.error());
  EXPECT_TRUE(first->text().isEmpty());
  EXPECT_TRUE(second->text().isEmpty());
  // The password was the operation's only during its call.
  ASSERT_TRUE(script.shared);
  // The script's copy shares the caller's buffer, so zeros here mean the caller wiped its password
  // once the call returned, although the work has not been answered yet.
  EXPECT_TRUE(test::allZero(*script.shared));
  EXPECT_EQ(script.password, "abcdef");

  // Working: the spinner, no buttons, and nothing Return can press.
  EXPECT_EQ(window.phase(), Phase::working);
  EXPECT_EQ(window.step()->titleLabel()->text(), q("Set decoy password"));
  ASSERT_NE(window.step()->findChild<WizardSpinner*>(), nullptr);
  EXPECT_EQ(window.step()->findChild<WizardSpinner*>()->text(), q("Preparing the decoy drive\u2026"));
  EXPECT_TRUE(buttonTitles(window.step()).empty());
  EXPECT_EQ(window.mainButton(), nullptr);
  EXPECT_EQ(window.passwordField(), nullptr);
  // The key goes to the window itself, where a default button would react to it. The count staying
  // at 1 shows that the save cannot be started twice.
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(script.calls, 1);
}

// A full run with no scripted services, so the save goes to the installed registry. The password
// is typed key by key here, which also exercises the fields' own input handling.
TEST_F(DecoyWizardTest, CreatingSetsThePasswordAndOpensTheNewDecoyDrive) {
  View& window = open(Mode::create);
  QTest::keyClicks(window.passwordField(), "decoy-pass");
  QTest::keyClicks(window.confirmField(), "decoy-pass");
  pressReturn(window);
  ASSERT_EQ(window.phase(), Phase::working);
  ASSERT_TRUE(settleWizard());

  EXPECT_EQ(window.phase(), Phase::done);
  EXPECT_EQ(window.step()->icon(), QStringLiteral("checkmark.seal.fill"));
  EXPECT_EQ(window.step()->titleLabel()->text(), q("Decoy drive ready"));
  EXPECT_TRUE(shows(window, q("Use the decoy password to unlock the decoy drive, and your real PIN to unlock your "
                              "KAVRI Drive.")));
  EXPECT_TRUE(shows(window, q("Your decoy drive password is linked to this KAVRI Drive.")));
  EXPECT_TRUE(shows(window, q("Put some believable files on it now. An empty decoy drive isn\u2019t convincing.")));
  EXPECT_EQ(buttonTitles(window.step()), std::vector<QString>{q("Done")});
  EXPECT_TRUE(window.mainButton()->isDefault());

  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value()) << "the first decoy opens for filling";
  // This check is given just the password and the drive's folder, so it tests what the run stored
  // there, apart from the registry's own flag above.
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));

  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(closes_, 1);
  bool locked = false;
  // Locking finishes later and reports through its callback, so the flag can be tested only after
  // the rig has settled. It also closes the decoy that the run opened, before TearDown.
  rig.registry->lockDecoy([&] { locked = true; });
  rig.settle();
  EXPECT_TRUE(locked);
}

TEST_F(DecoyWizardTest, ChangingReplacesTheOldPasswordAndLeavesTheDecoyClosed) {
  // Gives the drive a first decoy password to replace. The decoy is then locked, so that finding
  // none mounted at the end shows that the change did not open it.
  ASSERT_TRUE(setPassword("first").ok());
  rig.registry->lockDecoy([] {});
  rig.settle();

  View& window = open(Mode::change);
  // A password typed with a decomposed accent matches its composed
  // confirmation; the first field's form is the one kept.
  type(window, q("seco\u0301nd"), q("sec\u00F3nd"));
  QTest::mouseClick(window.mainButton(), Qt::LeftButton);
  ASSERT_TRUE(settleWizard());

  EXPECT_EQ(window.phase(), Phase::done);
  EXPECT_EQ(window.step()->titleLabel()->text(), q("Decoy password changed"));
  EXPECT_TRUE(shows(window, q("Use the new decoy password to unlock the decoy drive, and your real PIN to unlock "
                              "your KAVRI Drive.")));
  EXPECT_TRUE(shows(window, q("Your decoy drive is now empty. Unlock it with the new password and add some believable "
                              "files. An empty decoy drive isn\u2019t convincing.")));
  // This is where the modes differ: creating leaves the decoy mounted for filling, changing does
  // not.
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("first"), root()));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("seco\u0301nd"), root()));
}

// Both modes meet the same refusal and show the same message, each under its own title. OK closes
// the window through the same callback as Cancel and Done.
TEST_F(DecoyWizardTest, ARegistryRefusalIsShownOnTheFailedScreenOfItsMode) {
  // Never unlocked, so the real container was never limited; and locked now.
  rig.registry->clearPartitionLimitFlags(rig.item(0)->id);
  for (const auto& [mode, title] : {std::pair{Mode::create, "Couldn\u2019t set decoy password"},
                                    std::pair{Mode::change, "Couldn\u2019t change decoy password"}}) {
    SCOPED_TRACE(title);
    // The last argument skips the unlock that open() otherwise performs, so the registry finds the
    // drive locked.
    View& window = open(mode, {}, false);
    type(window, q("decoy-pass"), q("decoy-pass"));
    pressReturn(window);
    ASSERT_TRUE(settleWizard());
    EXPECT_EQ(window.phase(), Phase::failed);
    EXPECT_EQ(window.step()->icon(), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(window.step()->titleLabel()->text(), q(title));
    EXPECT_EQ(window.failureMessage(), q(DecoySetupError::driveLocked().userText()));
    EXPECT_TRUE(shows(window, window.failureMessage()));
    EXPECT_EQ(buttonTitles(window.step()), std::vector<QString>{q("OK")});
    EXPECT_TRUE(window.mainButton()->isDefault());
    QTest::mouseClick(window.mainButton(), Qt::LeftButton);
    EXPECT_EQ(closes_, 1);
    closes_ = 0;
  }
  // Neither refused attempt may leave the drive marked as having a decoy password.
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
}

// The message depends on the type of the exception. A DecoySetupError supplies its own text, a
// FenwardenError goes through UserFacingMessage, and other exceptions get a general sentence, so
// the words "disk on fire" never reach the user.
TEST_F(DecoyWizardTest, EachKindOfFailureShowsItsOwnText) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"too full", std::make_exception_ptr(DecoySetupError::vaultTooFull()),
       "Your KAVRI Drive already holds files where the decoy drive would be stored, so a decoy drive can\u2019t be "
       "set up for it."},
      {"other disk", std::make_exception_ptr(DecoySetupError::otherFileSystem()),
       DecoySetupError::otherFileSystem().userText()},
      {"no PIN", std::make_exception_ptr(FenwardenError::unwrapFailed()),
       UserFacingMessage::text(FenwardenError::unwrapFailed())},
      {"anything else", std::make_exception_ptr(std::runtime_error("disk on fire")),
       "Something went wrong. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    View& window = open(Mode::change, script.services());
    type(window, q("decoy-pass"), q("decoy-pass"));
    pressReturn(window);
    // Stops the test if the save did not arrive, since calling an empty std::function would throw.
    ASSERT_TRUE(script.done);
    // Answers from the test itself; the window must be on the failed screen by the time this
    // returns, with no event loop in between.
    script.done(Outcome<void>::failure(c.error));
    EXPECT_EQ(window.phase(), Phase::failed);
    EXPECT_EQ(window.failureMessage(), QString::fromStdString(c.text));
    EXPECT_EQ(window.step()->titleLabel()->text(), q("Couldn\u2019t change decoy password"));
  }
}

// A drive that does not require a PIN carries no decoy: the registry refuses.
class PlainDriveWizardTest : public test::DecoyTest {
 protected:
  // The drive is added under the default policy before the registry starts, and the registry is
  // installed as the shared one because the window in this test gets no services.
  void SetUp() override {
    DecoyTest::SetUp();
    addDrive("Plain", defaultPolicy());
    startRegistry();
    VaultRegistry::installShared(rig.registry);
  }
  void TearDown() override {
    VaultRegistry::installShared(nullptr);
    DecoyTest::TearDown();
  }
};

TEST_F(PlainDriveWizardTest, ADriveWithoutAPINFailsWithTheUnwrapText) {
  ASSERT_TRUE(unlockReal());
  {
    // The window is a local in its own block, so it is destroyed before TearDown withdraws the
    // shared registry.
    View window(rig.item(0), Mode::create, [] {});
    window.show();
    type(window, q("decoy-pass"), q("decoy-pass"));
    QTest::mouseClick(window.mainButton(), Qt::LeftButton);
    // The same wait as settleWizard, which belongs to the other fixture and looks at that
    // fixture's window.
    ASSERT_TRUE(runUntil([&] {
      QCoreApplication::processEvents();
      return window.phase() != Phase::working;
    }));
    EXPECT_EQ(window.phase(), Phase::failed);
    EXPECT_EQ(window.step()->titleLabel()->text(), q("Couldn\u2019t set decoy password"));
    // Written out in full, whereas the failure table above takes this message from
    // UserFacingMessage, so a change of wording shows up here.
    EXPECT_EQ(window.failureMessage(), q("Couldn\u2019t unlock your KAVRI Drive with this key. The metadata may be "
                                         "corrupt, or the key misbehaved."));
  }
}

// The work belongs to the registry and not to the window. Once started it must run to its end and
// store the password, and its answer must not touch a window that has been destroyed.
TEST_F(DecoyWizardTest, AWindowClosedWhileWorkingLetsTheWorkFinishUnseen) {
  View& window = open(Mode::create);
  type(window, q("decoy-pass"), q("decoy-pass"));
  pressReturn(window);
  ASSERT_EQ(window.phase(), Phase::working);
  // From here the reference above is dangling, so the remaining checks go through the rig.
  window_.reset();
  rig.settle();
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));
  // The finished run opened the new decoy, so it is locked again before the fixture is taken down.
  rig.registry->lockDecoy([] {});
  rig.settle();
}

// Puts the window straight into each phase, with no password entered and no registry work, and
// takes a picture of each. The eight cases are the four phases in both modes.
TEST_F(DecoyWizardTest, EveryPhaseCanBeShownOnItsOwn) {
  struct Case {
    Mode mode;
    Phase phase;
    const char* title;
    // Empty for the working phase, which has no main button; the check then expects a null
    // pointer.
    std::optional<const char*> button;
    // Names the screenshot and also labels the case when a check fails.
    const char* shot;
  };
  const std::vector<Case> cases = {
      {Mode::create, Phase::form, "Set decoy password", "Save", "decoy-create-form"},
      {Mode::create, Phase::working, "Set decoy password", std::nullopt, "decoy-create-working"},
      {Mode::create, Phase::done, "Decoy drive ready", "Done", "decoy-create-done"},
      {Mode::create, Phase::failed, "Couldn\u2019t set decoy password", "OK", "decoy-create-failed"},
      {Mode::change, Phase::form, "Change decoy password", "Save", "decoy-change-form"},
      {Mode::change, Phase::working, "Change decoy password", std::nullopt, "decoy-change-working"},
      {Mode::change, Phase::done, "Decoy password changed", "Done", "decoy-change-done"},
      {Mode::change, Phase::failed, "Couldn\u2019t change decoy password", "OK", "decoy-change-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot);
    View& window = open(c.mode);
    window.showPhase(c.phase, QString::fromUtf8(DecoySetupError::unlockVaultFirst().userText()));
    // Lets pending layout and paint events run before the width is measured and the picture taken.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.phase(), c.phase);
    EXPECT_EQ(window.step()->titleLabel()->text(), q(c.title));
    if (c.button) {
      ASSERT_NE(window.mainButton(), nullptr);
      EXPECT_EQ(window.mainButton()->text(), q(*c.button));
    } else {
      EXPECT_EQ(window.mainButton(), nullptr);
    }
    EXPECT_EQ(window.width(), WizardScaffold::frameWidth);
    EXPECT_FALSE(test::screenshot(&window, c.shot).isNull());
  }
}

}  // namespace
}  // namespace kavri
