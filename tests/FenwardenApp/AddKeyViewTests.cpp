// The add-backup-key wizard driven through its steps with QTest, over a real
// registry whose keys are software keys swapped in a slot as the user swaps
// them: the proof, the PIN step with its checks, the enrolment with its two
// touches, the refusals and a window closed while the new key waits.
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "AppTestSupport.hpp"
#include "FenwardenApp/Wizards/AddKeyView.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/Wizards/StepDots.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"
#include "RegistryKit/KeyErrors.hpp"

namespace kavri::test {
namespace {

using Phase = AddKeyView::Phase;

// Holds one wizard window over the registry of the base fixture. A click or key press only starts
// a step; the registry's work waits on the rig's executor until a pump runs it. Tests use that gap
// to look at the working phases before they pump on to the result.
class AddKeyViewTest : public DriveChangeTest {
 protected:
  void SetUp() override {
    DriveChangeTest::SetUp();
    // Every registry call and every call of the wizard makes its provider at
    // once, so a provider for the key in the slot at that moment is what the
    // user's hand does.
    rig.parts.keyProvider = [slot = slot](LibFido2Provider::PINSource pin) -> FidoProviderPtr {
      // The path is read at the moment of the call, so a key swapped between two calls is picked
      // up. An empty path becomes "no device given" rather than a device with an empty name.
      const std::string path = slot->path();
      return std::make_shared<LibFido2Provider>(path.empty() ? std::nullopt : std::optional(path), std::move(pin),
                                                softkey::softKeyAccess());
    };
  }
  void TearDown() override {
    // The window goes first, while the registry and the close counter it uses still exist. The
    // pump then runs what was left over, with no window to show it.
    window.reset();
    pump();
  }

  // A drive on its first key (with that PIN, required, when given), the
  // registry started on it.
  std::shared_ptr<softkey::SoftKey> startDrive(std::optional<std::string> pin = std::nullopt) {
    keyPIN = pin;
    auto first = plugKey(pin);
    Policy policy = defaultPolicy();
    // The drive requires a PIN exactly when its first key has one. This decides whether the wizard
    // later shows its PIN step to a backup key without a PIN.
    policy.requirePIN = pin.has_value();
    addDrive("Work", policy);
    startEmpty();
    return first;
  }
  // Plugging in creates the key and keeps it in the list for later use. It becomes the key the
  // wizard talks to once a test inserts it into the slot.
  std::shared_ptr<softkey::SoftKey> plug(softkey::SoftKey::Settings settings) {
    keys.push_back(softkey::SoftKey::plugIn(std::move(settings)));
    return keys.back();
  }

  // A registry left null is replaced by the rig's, so a test can pass just the services it wants
  // to change. The close callback only counts and leaves the window as it is, which lets tests
  // tell a request to close from a hidden window. On a second call the new window is built before
  // the old one is destroyed.
  AddKeyView& open(AddKeyView::Services services = {}) {
    if (!services.registry) services.registry = rig.registry;
    window = std::make_unique<AddKeyView>(rig.item(0), [this] { ++closes; }, std::move(services));
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return *window;
  }

  // Opens the wizard and proves the drive's first key (typing its PIN at the
  // registry's prompt when given); the wizard then asks for the backup key.
  void proveFirstKey(const std::shared_ptr<softkey::SoftKey>& first, std::optional<std::string> pin = std::nullopt) {
    slot->insert(first);
    open();
    // The answer must be in place before the pump, which runs the proof and its PIN prompt in one
    // go.
    if (pin) rig.ui->answerPIN(*pin);
    click(QStringLiteral("Continue"));
    pump();
    // A fatal assertion here would leave only this helper, so callers that depend on the phase
    // assert it again themselves.
    EXPECT_EQ(window->phase(), Phase::insertBackup);
  }

  // Runs the registry's executor and Qt's events until nothing is left.
  void pump() {
    rig.settle();
    QCoreApplication::processEvents();
  }
  // The same until `done`, for steps that wait on the key's own time.
  void pumpUntil(const std::function<bool()>& done) {
    // The condition is tested before any work is run, so one that already holds changes nothing.
    // After 20 seconds a failure is recorded and the helper returns; the test itself goes on from
    // there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      rig.executor->runAll();
      QCoreApplication::processEvents();
      if (std::chrono::steady_clock::now() > deadline) return ADD_FAILURE() << "never came";
      std::this_thread::yield();
    }
  }

  // Looks only below the step now shown and compares the whole text. The pointer belongs to that
  // step, so look it up again after the wizard has moved on.
  QPushButton* button(const QString& text) const {
    for (auto* b : window->step()->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  // Keeps the order in which Qt lists the children. Tests compare the full list, so an extra,
  // missing or reordered button fails them.
  QStringList buttons() const {
    QStringList texts;
    for (auto* b : window->step()->findChildren<QPushButton*>()) texts << b->text();
    return texts;
  }
  // The mouse event is delivered before this returns, so the phase read right after a click is the
  // one the click itself set.
  void click(const QString& text) {
    QPushButton* b = button(text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Matches a label's complete source text, markup included, and does not check that the label is
  // visible.
  bool shows(const QString& text) const {
    for (QLabel* label : window->step()->findChildren<QLabel*>()) {
      if (label->text() == text) return true;
    }
    return false;
  }
  QString spinner() const {
    auto* s = window->step()->findChild<WizardSpinner*>();
    return s ? s->text() : QString();
  }
  // Title, icon and dots ("2/3", or "" without dots) of the step shown.
  void expectStep(const QString& title, const QString& icon, const char* dots) const {
    EXPECT_EQ(window->step()->titleLabel()->text(), title);
    EXPECT_EQ(window->step()->icon(), icon);
    EXPECT_TRUE(SymbolImage::isKnown(icon)) << "drawn as its own shape: " << icon.toStdString();
    EXPECT_EQ(window->step()->subtitleLabel(), nullptr);
    const StepDots* d = window->step()->stepDots();
    // A step without dots gives a null QString, which compares equal to the empty string passed in
    // for it.
    EXPECT_EQ(d ? QStringLiteral("%1/%2").arg(d->current()).arg(d->total()) : QString(), QString::fromLatin1(dots));
  }
  void type(QLineEdit* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    field->clear();
    // Any character from 0x80 up sends the whole text through the input method event, since one
    // commit carries all of it.
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (ascii) return QTest::keyClicks(field, text);
    // QTest types ASCII only; other letters come as an input method commits them.
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(field, &commit);
  }

  // Comparing the raw file catches any change to the header, including one that leaves the number
  // of unlockers as it was.
  std::string headerBytes() const {
    std::ifstream in(drives[0].layout.headerURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts unlockers of every type, not just keys. A drive with one key has 2 here and has 3 once
  // a backup key is added.
  std::size_t unlockers() const { return HeaderStore::load(drives[0].layout).header.unlockers.size(); }

  std::unique_ptr<AddKeyView> window;
  // Number of times the wizard has asked to be closed.
  int closes = 0;
};

// Follows the shortest successful path through all the steps: proof of the first key, swap, two
// touches, done. Each step is checked for its title, icon, dots, texts and buttons.
TEST_F(AddKeyViewTest, AddsABackupKeyWithTwoTouchesWhenTheDriveNeedsNoPIN) {
  auto first = startDrive();
  auto second = plug({});  // no PIN: the drive asks for none, so neither does the wizard
  slot->insert(first);
  open();

  EXPECT_EQ(window->windowTitle(), AddKeyView::title);
  expectStep(AddKeyView::title, QStringLiteral("key.fill"), "1/3");
  EXPECT_TRUE(shows(AddKeyView::keyCount(1)));
  EXPECT_TRUE(shows(AddKeyView::explanation));
  EXPECT_TRUE(shows(AddKeyView::plugInCurrent));
  EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Continue")}));
  EXPECT_TRUE(button(QStringLiteral("Continue"))->isDefault());
  EXPECT_FALSE(button(QStringLiteral("Cancel"))->isDefault());
  screenshot(window.get(), "add-key-intro");

  // Return goes to the window, not to a button, so it is the default button that reacts. The phase
  // is read before the pump, while the registry's work is still waiting.
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(window->phase(), Phase::workingCurrent);
  expectStep(AddKeyView::title, QStringLiteral("hand.tap.fill"), "1/3");
  EXPECT_EQ(spinner(), AddKeyView::touchCurrent);
  EXPECT_TRUE(buttons().isEmpty());
  screenshot(window.get(), "add-key-touch-current");
  pump();

  ASSERT_EQ(window->phase(), Phase::insertBackup);
  expectStep(AddKeyView::title, QStringLiteral("key.horizontal.fill"), "2/3");
  auto* swap = window->step()->findChild<QLabel*>(QStringLiteral("swapInstruction"));
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->text(), QStringLiteral("<b>Unplug your registered key,</b> plug in your backup key, then click Continue."));
  EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Continue")}));
  screenshot(window.get(), "add-key-insert-backup");

  // The key now holds back its answer until touch() is called. Without this both touches could
  // pass before the wizard's texts for them were checked.
  second->touchOnlyWhenTold();
  slot->insert(second);
  click(QStringLiteral("Continue"));
  EXPECT_EQ(window->phase(), Phase::workingBackup) << "no PIN step for a drive without a PIN";
  for (int touch : {1, 2}) {
    // Both conditions are needed: the wizard must have moved on to this touch, and the key must be
    // waiting for it. Only then does the screen match the touch that is about to be given.
    pumpUntil([&] { return window->touchStep() == touch && second->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
    expectStep(AddKeyView::title, QStringLiteral("hand.tap.fill"), "2/3");
    EXPECT_EQ(spinner(), AddKeyView::touchProgress(touch));
    EXPECT_TRUE(shows(AddKeyView::touchTwice));
    EXPECT_TRUE(buttons().isEmpty());
    if (touch == 1) screenshot(window.get(), "add-key-touch-backup");
    second->touch();
  }
  pump();

  ASSERT_EQ(window->phase(), Phase::done);
  expectStep(AddKeyView::doneTitle, QStringLiteral("checkmark.seal.fill"), "3/3");
  EXPECT_TRUE(shows(AddKeyView::added));
  EXPECT_EQ(buttons(), QStringList{QStringLiteral("Done")});
  screenshot(window.get(), "add-key-done");
  // The new key adds one unlocker to the drive's two. On the key itself the two touches leave a
  // single credential.
  EXPECT_EQ(unlockers(), 3u);
  EXPECT_EQ(second->credentialCount(), 1u);
  EXPECT_FALSE(rig.registry->addKeyInProgress());

  // Reaching the last step does not close the wizard; that takes Return or the Done button.
  EXPECT_EQ(closes, 0);
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(closes, 1);
}

// The proof succeeds and the key stays in the slot, so the wizard meets the same key again where
// it expects the backup. The refusal must leave the header file unchanged byte for byte.
TEST_F(AddKeyViewTest, TheKeyAlreadyRegisteredIsRefusedAsItsOwnBackup) {
  auto first = startDrive();
  const std::string before = headerBytes();
  proveFirstKey(first);
  ASSERT_EQ(window->phase(), Phase::insertBackup);
  click(QStringLiteral("Continue"));  // still the same key in the slot
  pump();

  ASSERT_EQ(window->phase(), Phase::failed);
  // The failure step lies outside the counted steps, so it has no dots.
  expectStep(AddKeyView::failedTitle, QStringLiteral("exclamationmark.triangle.fill"), "");
  EXPECT_EQ(window->failedMessage(), QString::fromUtf8(KeyAlreadyRegisteredError().what()));
  EXPECT_TRUE(shows(*window->failedMessage()));
  EXPECT_EQ(buttons(), QStringList{QStringLiteral("OK")});
  screenshot(window.get(), "add-key-same-key");
  EXPECT_EQ(headerBytes(), before);
  click(QStringLiteral("OK"));
  EXPECT_EQ(closes, 1);
}

// The stranger is already in the slot for the proof, so the wizard fails there and does not get as
// far as asking for a backup key.
TEST_F(AddKeyViewTest, AKeyThatIsNotTheDrivesEndsInTheFailureStepWithTheRecoveryNote) {
  startDrive();
  auto stranger = plug({});
  slot->insert(stranger);
  open();
  click(QStringLiteral("Continue"));
  pump();
  ASSERT_EQ(window->phase(), Phase::failed);
  EXPECT_EQ(window->failedMessage(), AddKeyView::notRegistered);
  EXPECT_TRUE(shows(AddKeyView::notRegistered));
  EXPECT_TRUE(shows(AddKeyView::notRegisteredNote));
  screenshot(window.get(), "add-key-not-registered");
}

TEST_F(AddKeyViewTest, ThePINStepChecksLengthMatchAndTheDecoyPasswordBeforeTheKeyIsTold) {
  auto first = startDrive("1234");
  softkey::SoftKey::Settings settings;
  // Six instead of the usual four, so the test shows that the limit comes from the key.
  settings.authenticator.minPINLength = 6;
  auto second = plug(settings);
  // Six digits long, so this PIN passes the length check and is refused for being the decoy
  // password.
  rig.decoyPassword = "246802";
  const std::string before = headerBytes();

  proveFirstKey(first, "1234");
  ASSERT_EQ(window->phase(), Phase::insertBackup);

  slot->insert(second);
  click(QStringLiteral("Continue"));
  // The click only starts the check. The key's minimum length is known after the pump, and the PIN
  // step is shown then.
  EXPECT_EQ(window->phase(), Phase::checkingBackup);
  expectStep(AddKeyView::title, QStringLiteral("key.horizontal.fill"), "2/3");
  EXPECT_EQ(spinner(), AddKeyView::checkingKey);
  screenshot(window.get(), "add-key-checking-backup");
  pump();

  ASSERT_EQ(window->phase(), Phase::setBackupPIN);
  expectStep(AddKeyView::pinTitle, QStringLiteral("lock.shield"), "2/3");
  EXPECT_EQ(window->backupMinPINLength(), 6);
  EXPECT_TRUE(shows(AddKeyView::pinNote(6)));
  EXPECT_TRUE(shows(AddKeyView::pinExplanation));
  EXPECT_EQ(window->pinField()->placeholderText(), QStringLiteral("New PIN"));
  EXPECT_EQ(window->confirmField()->placeholderText(), QStringLiteral("Confirm PIN"));
  EXPECT_EQ(window->pinField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Set PIN")}));
  screenshot(window.get(), "add-key-set-pin");

  struct Refusal {
    const char16_t* pin;
    const char16_t* confirm;
    QString message;
  };
  // Apart from the fault it is there to show, each pair is in order, so the message names the
  // check that stopped it. With a minimum of 6, "12345" is one short; the long PIN has 64 digits,
  // one more than the 63 bytes CTAP allows. The pair that differs has six letters on both sides
  // and differs only in the last one.
  const std::vector<Refusal> refusals = {
      {u"12345", u"12345", AddKeyView::tooShort(6)},
      {u"1234567890123456789012345678901234567890123456789012345678901234",
       u"1234567890123456789012345678901234567890123456789012345678901234", CreateVaultRules::pinTooLong},
      // Length counts characters, not UTF-8 bytes: three letters of two
      // bytes each are too short, six are long enough.
      {u"\u00E9\u00E9\u00E9", u"\u00E9\u00E9\u00E9", AddKeyView::tooShort(6)},
      {u"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", u"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E8", AddKeyView::pinsDiffer},
      {u"246802", u"246802", AddKeyView::pinIsDecoy},
  };
  for (QLineEdit* field : {window->pinField(), window->confirmField()}) {
    // The length 9 is given explicitly, as the text would otherwise end at the NUL after four
    // letters. The whole insertion is dropped, not just the NUL.
    field->insert(QString::fromUtf16(u"abcd\0efgh", 9));
    EXPECT_EQ(field->text(), QString()) << "a NUL is refused";
  }
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message.toStdString());
    type(window->pinField(), QString::fromUtf16(r.pin));
    type(window->confirmField(), QString::fromUtf16(r.confirm));
    click(QStringLiteral("Set PIN"));
    // The pump would run any call to the key that the click had started, so a PIN still unset
    // afterwards shows that the refusal came from the wizard.
    pump();
    ASSERT_EQ(window->phase(), Phase::setBackupPIN);
    EXPECT_EQ(window->backupPINError(), r.message);
    EXPECT_TRUE(shows(r.message));
    EXPECT_EQ(window->pinField()->text(), QString::fromUtf16(r.pin)) << "the fields keep what was typed";
    EXPECT_EQ(window->confirmField()->text(), QString::fromUtf16(r.confirm));
    EXPECT_FALSE(second->pin().has_value()) << "nothing reached the key";
  }
  screenshot(window.get(), "add-key-pin-refused");

  // A PIN in the other normal form of the same letters is the same PIN.
  type(window->pinField(), QStringLiteral(u"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"));
  // Here the first letter is a plain e followed by a combining accent: seven UTF-16 units against
  // six in the other field. Composed, both are the same six letters, so the match check must
  // normalise before it compares.
  type(window->confirmField(), QStringLiteral(u"e\u0301\u00E9\u00E9\u00E9\u00E9\u00E9"));
  click(QStringLiteral("Set PIN"));
  EXPECT_EQ(window->phase(), Phase::settingBackupPIN);
  expectStep(AddKeyView::pinTitle, QStringLiteral("lock.shield"), "2/3");
  EXPECT_EQ(spinner(), AddKeyView::settingPIN);
  screenshot(window.get(), "add-key-setting-pin");
  rig.ui->answerPIN("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");  // the registry asks for the new PIN once, for both touches
  pump();

  ASSERT_EQ(window->phase(), Phase::done) << window->failedMessage().value_or(QString()).toStdString();
  // The key holds the composed form, six letters in 12 UTF-8 bytes. The same form has to be typed
  // later for the key to accept it.
  EXPECT_EQ(second->pin(), std::optional<std::string>("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"));
  EXPECT_EQ(second->credentialCount(), 1u);
  EXPECT_NE(headerBytes(), before);
  EXPECT_EQ(unlockers(), 3u);
}

TEST_F(AddKeyViewTest, AKeyThatRefusesTheNewPINShowsWhyUnderTheEmptiedFieldsAndMayBeAskedAgain) {
  auto first = startDrive("1234");
  auto second = plug({});
  proveFirstKey(first, "1234");
  ASSERT_EQ(window->phase(), Phase::insertBackup);
  slot->insert(second);
  click(QStringLiteral("Continue"));
  pump();
  ASSERT_EQ(window->phase(), Phase::setBackupPIN);
  EXPECT_TRUE(shows(AddKeyView::pinNote(4))) << "a key that names no minimum takes 4";

  // The scripted refusal is used up by the first attempt, so the second one further down reaches
  // the key's normal behaviour.
  second->script(softkey::Command::setPIN, softkey::Answer::withStatus(softkey::ctap::pinPolicyViolation));
  type(window->pinField(), QStringLiteral("4711"));
  type(window->confirmField(), QStringLiteral("4711"));
  click(QStringLiteral("Set PIN"));
  pump();
  ASSERT_EQ(window->phase(), Phase::setBackupPIN);
  ASSERT_TRUE(window->backupPINError().has_value());
  EXPECT_TRUE(shows(*window->backupPINError()));
  // This differs from the wizard's own refusals, which keep the typed text: once a PIN has gone to
  // the key, the fields are cleared whatever the key answers.
  EXPECT_TRUE(window->pinField()->text().isEmpty()) << "the PIN was sent: the fields were emptied";
  EXPECT_TRUE(window->confirmField()->text().isEmpty());
  EXPECT_FALSE(second->pin().has_value());

  type(window->pinField(), QStringLiteral("4711"));
  type(window->confirmField(), QStringLiteral("4711"));
  // This answers the registry's prompt during enrolment, which follows directly once the key has
  // taken the PIN. It has to be set before the pump below.
  rig.ui->answerPIN("4711");
  QTest::keyClick(window->confirmField(), Qt::Key_Return);  // Return sets the PIN as the button does
  pump();
  EXPECT_EQ(window->phase(), Phase::done);
  EXPECT_EQ(second->pin(), std::optional<std::string>("4711"));
}

TEST_F(AddKeyViewTest, ABackupKeyPulledBeforeItsPINCouldBeReadEndsInTheFailureStep) {
  auto first = startDrive("1234");
  auto second = plug({});
  proveFirstKey(first, "1234");
  ASSERT_EQ(window->phase(), Phase::insertBackup);
  slot->insert(second);
  // The key goes after the swap but before Continue, so the first thing to notice is the check
  // that asks for its PIN state.
  second->unplug();
  click(QStringLiteral("Continue"));
  pump();
  ASSERT_EQ(window->phase(), Phase::failed);
  EXPECT_EQ(window->failedMessage(),
            QString::fromStdString(UserFacingMessage::text(FenwardenError::noAuthenticatorPresent())));
  // The wizard stays open on the failure step, so that the message can be read.
  EXPECT_EQ(closes, 0);
}

// A cancelled touch is the user's own choice, so the wizard asks to be closed and shows no error.
TEST_F(AddKeyViewTest, CancellingTheTouchWaitClosesTheWizardWithoutAFailureStep) {
  auto first = startDrive();
  first->touchOnlyWhenTold();
  slot->insert(first);
  open();
  click(QStringLiteral("Continue"));
  // The cancel reaches calls already in flight, so the key must really be waiting for its touch
  // before it is sent.
  pumpUntil([&] { return first->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
  LibFido2Provider::cancelAllInFlight();  // what Cancel in the touch wait window does
  pump();
  EXPECT_EQ(closes, 1);
  EXPECT_NE(window->phase(), Phase::failed);
}

TEST_F(AddKeyViewTest, ANewKeysPINThatIsTheDecoyPasswordIsRefusedDuringEnrolment) {
  auto first = startDrive("1234");
  softkey::SoftKey::Settings settings;
  // The backup key already has a PIN, so the wizard has none to set and cannot compare one itself.
  // The conflict comes up when the registry asks for this PIN during enrolment.
  settings.pin = "5678";
  auto second = plug(settings);
  rig.decoyPassword = "5678";
  const std::string before = headerBytes();

  proveFirstKey(first, "1234");
  ASSERT_EQ(window->phase(), Phase::insertBackup);
  slot->insert(second);
  rig.ui->answerPIN("5678");
  click(QStringLiteral("Continue"));
  pump();

  ASSERT_EQ(window->phase(), Phase::failed) << "a key with a PIN skips the PIN step";
  EXPECT_EQ(window->failedMessage(), QString::fromUtf8(DecoyPINConflictError().what()));
  EXPECT_TRUE(shows(*window->failedMessage()));
  EXPECT_FALSE(window->failedNote().has_value());
  screenshot(window.get(), "add-key-decoy-conflict");
  // The refusal comes before anything is created, so neither the key nor the header keeps a trace
  // of the attempt.
  EXPECT_EQ(second->credentialCount(), 0u);
  EXPECT_EQ(headerBytes(), before);
}

// Runs the same interruption twice, once with the window closed but still there and once with it
// destroyed. In both cases the key answers after the window has gone, and that late answer must
// change nothing.
TEST_F(AddKeyViewTest, ClosingDuringEnrolmentLeavesNoUnlockerAndShowsNothingAfterwards) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "window deleted" : "window closed");
    // The drive is set up in the first round only. The second round uses it again with a fresh
    // backup key, which works because the first round left the header unchanged.
    if (rig.registry == nullptr) startDrive();
    auto first = keys.front();
    auto second = plug({});
    const std::string before = headerBytes();
    closes = 0;
    proveFirstKey(first);
    ASSERT_EQ(window->phase(), Phase::insertBackup);

    second->touchOnlyWhenTold();
    slot->insert(second);
    click(QStringLiteral("Continue"));
    pumpUntil([&] { return second->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
    ASSERT_TRUE(rig.registry->addKeyInProgress());
    if (deleted) {
      window.reset();
    } else {
      window->close();
    }
    // Checked before any pump: the registry must forget the attempt as part of closing, not when
    // the key finally answers.
    EXPECT_FALSE(rig.registry->addKeyInProgress()) << "closing forgets what the registry kept";

    // Automatic touches serve any later request, and the single touch releases the one already
    // waiting. The pump can then finish the key's work instead of being held up by it.
    second->touchAutomatically();
    second->touch();
    pump();
    EXPECT_EQ(headerBytes(), before) << "no unlocker behind";
    EXPECT_EQ(unlockers(), 2u);
    EXPECT_EQ(closes, 0) << "the late answer does not close the window again";
    // After the window was deleted there is nothing left to ask, so these checks are for the
    // closed window only.
    if (!deleted) {
      EXPECT_FALSE(window->isVisible());
      EXPECT_EQ(window->phase(), Phase::workingBackup) << "the closed wizard shows nothing new";
    }
  }
}

// The proof has left an attempt open in the registry. Cancel reports through the close callback,
// which only counts here, so the test hides the window itself before it checks that the attempt is
// gone.
TEST_F(AddKeyViewTest, CancelAndTheWindowsCloseButtonForgetWhatTheRegistryKept) {
  auto first = startDrive();
  proveFirstKey(first);
  ASSERT_TRUE(rig.registry->addKeyInProgress());
  click(QStringLiteral("Cancel"));
  EXPECT_EQ(closes, 1);
  window->hide();  // what the opener does with onClose
  EXPECT_FALSE(rig.registry->addKeyInProgress());

  // A new window starts afresh at the first step.
  open();
  EXPECT_EQ(window->phase(), Phase::intro);
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible()) << "Escape does not end a wizard";
}

TEST_F(AddKeyViewTest, TheFirstStepCountsTheDrivesKeys) {
  startDrive();
  const Header real = HeaderStore::load(drives[0].layout).header;
  // Builds a header with n key unlockers from the drive's real one. Unlockers of other types are
  // kept, and the first key's unlocker is copied n times as u-01, u-02 and so on.
  auto withKeys = [&](std::size_t n) {
    Header h = real;
    std::vector<Unlocker> kept;
    for (const Unlocker& u : h.unlockers) {
      if (u.type != UnlockerType::fido2HmacSecret) kept.push_back(u);
    }
    for (std::size_t i = 0; i < n; ++i) {
      Unlocker copy = h.fidoUnlockers().front();
      copy.id = "u-0" + std::to_string(i + 1);
      kept.push_back(copy);
    }
    // Assigned last, because the loop above still copies the key unlocker out of the old list.
    h.unlockers = kept;
    return h;
  };
  struct Case {
    const char* name;
    std::function<Header(const VaultLayout&)> load;
    QString shown;
  };
  // A null loader leaves the wizard to read the drive's real header, which has one key. A loader
  // that throws must not stop the window from opening; the text then falls back to one key. The
  // singular is used for exactly one, so zero reads "0 keys".
  const std::vector<Case> cases = {
      {"one key", nullptr, QStringLiteral("1 key registered")},
      {"two keys", [&](const VaultLayout&) { return withKeys(2); }, QStringLiteral("2 keys registered")},
      {"no key", [&](const VaultLayout&) { return withKeys(0); }, QStringLiteral("0 keys registered")},
      {"unreadable", [](const VaultLayout&) -> Header { throw FenwardenError::headerCorrupt(false); },
       QStringLiteral("1 key registered")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(AddKeyView::Services{.registry = nullptr, .loadHeader = c.load, .newKey = nullptr, .matchesDecoy = nullptr});
    EXPECT_TRUE(shows(c.shown));
  }
}

// The recommended length is 8 or the key's minimum, whichever is larger: minimums of 4 and 6 both
// recommend 8, while 10 recommends 10.
TEST(AddKeyViewText, FormattedTexts) {
  EXPECT_EQ(AddKeyView::pinNote(6),
            QStringLiteral(u"Your PIN must be at least 6 characters long. We recommend using 8 characters for better "
                           u"security. It\u2019s stored on the KAVRI Key. If you forget it, you\u2019ll need to reset "
                           u"the key."));
  EXPECT_TRUE(AddKeyView::pinNote(10).contains(QStringLiteral("at least 10 characters long. We recommend using 10 ")));
  EXPECT_TRUE(AddKeyView::pinNote(4).contains(QStringLiteral("at least 4 characters long. We recommend using 8 ")));
  EXPECT_EQ(AddKeyView::tooShort(4), QStringLiteral("At least 4 characters."));
  EXPECT_EQ(AddKeyView::touchProgress(2), QStringLiteral("Touch your key when it blinks (touch 2 of 2)"));
}

}  // namespace
}  // namespace kavri::test
