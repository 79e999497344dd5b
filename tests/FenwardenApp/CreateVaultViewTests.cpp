// The create-drive wizard driven like a user would, over a real registry and
// the software key: every road through the key check and PIN choice, the
// touch counter, the phrase with its copy and quiz, the commit, and the
// drive each wizard may reach when several overlap or one is closed.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "CreateWizardSupport.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/MenuWindows.hpp"
#include "FenwardenApp/Wizards/SecretClipboard.hpp"
#include "FenwardenApp/Wizards/StepDots.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "FidoKit/SoftKey/SoftKey.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Phase = CreateVaultView::Phase;
using test::OpenWizard;

QString titleOf(CreateVaultView& view) { return view.step()->titleLabel()->text(); }

QString spinnerText(CreateVaultView& view) {
  auto* spinner = view.step()->findChild<WizardSpinner*>();
  return spinner != nullptr ? spinner->text() : QString();
}

QString message(const FenwardenError& error) { return QString::fromStdString(UserFacingMessage::text(error)); }

class CreateVaultViewTest : public test::CreateWizardTest {
 protected:
  // Types into a field as the user does.
  static void type(QLineEdit* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    field->clear();
    // A tab typed moves the focus, and QTest types ASCII only: the rest
    // arrives pasted.
    const bool typeable = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; });
    if (typeable) QTest::keyClicks(field, text);
    else field->insert(text);
  }
  // From the start page through the key check.
  void create(OpenWizard& wizard) {
    click(*wizard.view, CreateVaultView::createTitle);
    EXPECT_EQ(wizard.view->phase(), Phase::checking);
    EXPECT_EQ(spinnerText(*wizard.view), CreateVaultView::checkingText);
  }
  // Runs a wizard to its recovery step without a PIN.
  void toRecovery(OpenWizard& wizard) {
    create(wizard);
    ASSERT_TRUE(waitForPhase(wizard, Phase::choosePIN));
    click(*wizard.view, CreateVaultView::withoutPINTitle);
    ASSERT_TRUE(waitForPhase(wizard, Phase::recovery)) << wizard.view->error().value_or("").toStdString();
  }
  // Starts a creation without a PIN and waits until the key blinks.
  void toFirstTouch(OpenWizard& wizard, softkey::SoftKey& key) {
    create(wizard);
    ASSERT_TRUE(waitForPhase(wizard, Phase::choosePIN));
    click(*wizard.view, CreateVaultView::withoutPINTitle);
    ASSERT_TRUE(waitForTouchRequest(key));
  }
  static bool waitForTouchRequest(softkey::SoftKey& key) {
    return test::processUntil([&] { return key.waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
  }
};

TEST_F(CreateVaultViewTest, ANewDriveIsShownCopiedQuizzedAndCommittedOnlyAfterTheUserSaysDone) {
  plug();
  pick = 23;
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  EXPECT_EQ(titleOf(view), CreateVaultView::formTitle);
  EXPECT_EQ(view.step()->stepDots()->current(), 1);
  toRecovery(*wizard);

  // The phrase: 24 words in the grid, the one the registry's header opens.
  EXPECT_EQ(titleOf(view), CreateVaultView::recoveryTitle);
  EXPECT_EQ(view.step()->stepDots()->current(), 3);
  const auto words = gridWords(view);
  ASSERT_EQ(words.size(), 24u);
  ASSERT_EQ(driveFolders().size(), 1u);
  const Header header = HeaderStore::load(VaultLayout(driveFolders()[0])).header;
  std::vector<std::string> phrase;
  for (const auto& w : words) phrase.push_back(w.toStdString());
  EXPECT_NO_THROW(
      VaultCrypto::unwrapVMKWithRecovery(*header.recoveryUnlocker(), BIP39::entropy(phrase), header.vaultID).zeroize());
  EXPECT_FALSE(header.policy.requirePIN);
  EXPECT_TRUE(view.holdsPendingDrive());
  EXPECT_TRUE(registry->vaults.get().empty()) << "nothing is registered before the quiz";
  ASSERT_EQ(view.challengeIndices(), std::vector<std::size_t>{23});
  EXPECT_EQ(view.step()->findChild<QLabel*>(QStringLiteral("quizLabel"))->text(), QStringLiteral("Word #24:"));

  // Copy: 24 numbered lines, marked secret for clipboard managers.
  EXPECT_EQ(view.copyButton()->text(), CreateVaultView::copyTitle);
  view.copyButton()->click();
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(copied, nullptr);
  const QStringList lines = copied->text().split(QChar('\n'));
  ASSERT_EQ(lines.size(), 24);
  EXPECT_EQ(lines.first(), QStringLiteral("1. ") + words.front());
  EXPECT_EQ(lines.last(), QStringLiteral("24. ") + words.back());
  EXPECT_FALSE(copied->text().endsWith(QChar('\n')));
  EXPECT_EQ(copied->data(SecretClipboard::hintType), QByteArrayLiteral("secret"));
  EXPECT_TRUE(view.copied());
  EXPECT_EQ(view.copyButton()->text(), CreateVaultView::copiedTitle);
  EXPECT_EQ(view.copyFeedbackTimer()->interval(), 2000);
  EXPECT_TRUE(view.copyFeedbackTimer()->isActive());
  // A second copy restarts the confirmation.
  view.copyButton()->click();
  EXPECT_EQ(view.copyFeedbackGeneration(), 2);
  EXPECT_TRUE(view.copyFeedbackTimer()->isActive());
  // The two seconds pass.
  view.copyFeedbackTimer()->start(0);
  EXPECT_TRUE(test::processUntil([&] { return !view.copied(); }));
  EXPECT_EQ(view.copyButton()->text(), CreateVaultView::copyTitle);

  // The quiz: empty and wrong answers are refused with the error line.
  for (const QString& answer : {QString(), QStringLiteral("notaword")}) {
    type(view.answerField(), answer);
    click(view, CreateVaultView::finishTitle);
    EXPECT_TRUE(view.recoveryWrong()) << answer.toStdString();
    ASSERT_NE(view.step()->findChild<QLabel*>(QStringLiteral("quizWrong")), nullptr);
    EXPECT_EQ(view.step()->findChild<QLabel*>(QStringLiteral("quizWrong"))->text(), CreateVaultView::wrongWord);
    EXPECT_EQ(wizard->confirmations, 0);
  }

  // The right word, in capitals and with blanks around it; "Not yet" keeps
  // the step as it was.
  const QString typed = QStringLiteral(" \t") + askedWord(view).toUpper() + QStringLiteral("  ");
  type(view.answerField(), typed);
  wizard->confirmAnswer = false;
  click(view, CreateVaultView::finishTitle);
  EXPECT_EQ(wizard->confirmations, 1);
  EXPECT_TRUE(wizard->wrongLineAtConfirm) << "the earlier error line stays behind the alert";
  EXPECT_EQ(view.phase(), Phase::recovery);
  EXPECT_EQ(view.answerField()->text(), typed);
  EXPECT_TRUE(registry->vaults.get().empty());

  // "Done": registered, mounted and closed.
  wizard->confirmAnswer = true;
  QTest::keyClick(view.answerField(), Qt::Key_Return);
  EXPECT_EQ(wizard->confirmations, 2);
  EXPECT_EQ(wizard->closes, 1);
  EXPECT_FALSE(view.holdsPendingDrive());
  EXPECT_FALSE(registry->hasPendingCreate());
  ASSERT_EQ(registry->vaults.get().size(), 1u);
  EXPECT_EQ(registry->vaults.get()[0]->id, header.vaultID);
  EXPECT_TRUE(test::processUntil([&] { return registry->vaults.get()[0]->state.get().is<VaultState::Unlocked>(); }));

  // The wizard ends: the phrase leaves the clipboard with it.
  wizard->view.reset();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  EXPECT_TRUE(fs::exists(driveFolders().at(0))) << "a committed drive stays";
}

TEST_F(CreateVaultViewTest, ClosingTheWindowTakesThePhraseOffTheClipboardAndLeavesTheDriveToTheHost) {
  plug();
  auto wizard = openWizard();
  toRecovery(*wizard);
  wizard->view->copyButton()->click();
  ASSERT_FALSE(QGuiApplication::clipboard()->text().isEmpty());
  wizard->view->close();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  // The host asks before it discards: the drive is still this wizard's.
  EXPECT_TRUE(wizard->view->holdsPendingDrive());
  wizard->view->discardOwnPending();
  EXPECT_FALSE(registry->hasPendingCreate());
}

// The create wizard as the application hosts it: inside its menu window,
// which the status menu may refill at any moment.
class HostedCreateWizardTest : public CreateVaultViewTest {
 protected:
  void SetUp() override {
    CreateVaultViewTest::SetUp();
    makeRegistry();
    MenuWindows::Parts hosting;
    hosting.registry = registry;
    hosting.views.makeCreate = [this](MenuWindows::OnClose onClose, std::function<bool()> isOpen) -> QWidget* {
      CreateVaultView::Services services;
      services.vaultDirectory = [this] {
        fs::create_directories(home);
        return home;
      };
      services.pickChallenge = [this](std::size_t) { return pick; };
      return new CreateVaultView(registry, std::move(onClose), std::move(isOpen), services);
    };
    // "Discard New KAVRI Drive" when the window is closed on a made drive.
    hosting.runAlert = [](AlertDialog&) { return AlertDialog::firstButton; };
    windows = std::make_unique<MenuWindows>(hosting);
  }
  void TearDown() override {
    windows.reset();
    CreateVaultViewTest::TearDown();
  }
  CreateVaultView* hosted() const {
    MenuWindow* window = windows->window(MenuWindows::Kind::create);
    return window ? qobject_cast<CreateVaultView*>(window->content()) : nullptr;
  }
  // Opens the window and runs its wizard to the recovery step.
  CreateVaultView* openToRecovery() {
    windows->openCreate();
    CreateVaultView* view = hosted();
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return nullptr;
    click(*view, CreateVaultView::createTitle);
    EXPECT_TRUE(test::processUntil([&] { return view->phase() == Phase::choosePIN; }));
    click(*view, CreateVaultView::withoutPINTitle);
    EXPECT_TRUE(test::processUntil([&] { return view->phase() == Phase::recovery; }));
    return view;
  }

  std::unique_ptr<MenuWindows> windows;
};

TEST_F(HostedCreateWizardTest, ClosingTheMenuWindowTakesThePhraseOffTheClipboard) {
  plug();
  CreateVaultView* view = openToRecovery();
  ASSERT_NE(view, nullptr);
  view->copyButton()->click();
  ASSERT_FALSE(QGuiApplication::clipboard()->text().isEmpty());
  windows->window(MenuWindows::Kind::create)->close();
  EXPECT_FALSE(windows->window(MenuWindows::Kind::create)->isVisible());
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

TEST_F(HostedCreateWizardTest, ANewWizardOpenedWhileTheSavedAlertRunsLeavesTheOldOneToEndSafely) {
  plug();
  CreateVaultView* first = openToRecovery();
  ASSERT_NE(first, nullptr);
  QPointer<CreateVaultView> old(first);
  type(first->answerField(), askedWord(*first));
  bool replaced = false;
  QTimer::singleShot(0, [&] {
    AlertDialog* alert = nullptr;
    ASSERT_TRUE(test::processUntil([&] {
      alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
      return alert != nullptr && alert->messageText() == CreateVaultView::savedQuestion;
    }));
    // "Create new KAVRI Drive" from the tray while the alert is up, then
    // every pending deletion runs before "Done" is pressed.
    windows->openCreate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    replaced = hosted() != nullptr && hosted() != old.data();
    EXPECT_TRUE(old) << "kept while its alert runs";
    alert->buttons()[0]->click();
  });
  click(*first, CreateVaultView::finishTitle);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(registry->vaults.get().empty()) << "the replaced wizard commits nothing";
  EXPECT_TRUE(windows->window(MenuWindows::Kind::create)->isVisible()) << "the new wizard stays open";
  EXPECT_TRUE(test::processUntil([&] { return !old; })) << "and the old one goes once the alert has ended";
}

TEST_F(CreateVaultViewTest, TheKeysPINPolicyDecidesWhetherTheUserChooses) {
  struct Case {
    const char* what;
    std::optional<std::string> pin;
    std::optional<bool> alwaysUv;
    PINPolicy policy;
    bool chooses;  // the PIN-choice step appears
  };
  const std::vector<Case> cases = {
      {"a key with a PIN it does not always demand", "1234", std::nullopt, PINPolicy::optional, true},
      {"a key that demands its PIN every time", "1234", true, PINPolicy::required, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    softkey::AuthenticatorSettings settings;
    settings.alwaysUv = c.alwaysUv;
    plug(c.pin, settings);
    ui->answerPIN(c.pin);
    auto wizard = openWizard();
    create(*wizard);
    if (c.chooses) {
      ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
      EXPECT_EQ(titleOf(*wizard->view), CreateVaultView::choosePINTitle);
      EXPECT_EQ(wizard->view->keyPolicy(), c.policy);
      // The key has a PIN: "Use PIN" starts the creation at once.
      click(*wizard->view, CreateVaultView::usePINTitle);
      EXPECT_EQ(wizard->view->phase(), Phase::working);
    } else {
      ASSERT_TRUE(test::processUntil([&] { return wizard->view->phase() != Phase::checking; }));
      EXPECT_EQ(wizard->view->phase(), Phase::working) << "no choice for a key that always wants its PIN";
      EXPECT_EQ(wizard->view->keyPolicy(), c.policy);
    }
    ASSERT_TRUE(waitForPhase(*wizard, Phase::recovery)) << wizard->view->error().value_or("").toStdString();
    const Header header = HeaderStore::load(VaultLayout(driveFolders().back())).header;
    EXPECT_TRUE(header.policy.requirePIN);
    wizard->view->discardOwnPending();
    EXPECT_FALSE(wizard->view->holdsPendingDrive());
    test::processUntil([&] { return driveFolders().empty(); });
    EXPECT_TRUE(driveFolders().empty()) << "discarding removes the wizard's own drive";
  }
}

TEST_F(CreateVaultViewTest, TheNoteAsksForTheKeysOwnMinimumLength) {
  struct Case {
    std::optional<std::uint64_t> reported;
    int minimum;
    int recommended;
  };
  for (const Case& c : {Case{std::nullopt, 4, 8}, Case{6, 6, 8}, Case{10, 10, 10}}) {
    softkey::AuthenticatorSettings settings;
    settings.minPINLength = c.reported;
    plug(std::nullopt, settings);
    auto wizard = openWizard();
    create(*wizard);
    ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
    EXPECT_EQ(wizard->view->keyPolicy(), PINPolicy::none);
    click(*wizard->view, CreateVaultView::usePINTitle);
    ASSERT_EQ(wizard->view->phase(), Phase::setPIN);
    EXPECT_EQ(wizard->view->minPINLength(), c.minimum);
    const auto texts = test::labelTexts(wizard->view.get());
    EXPECT_NE(std::find(texts.begin(), texts.end(), CreateVaultView::setPINNote.arg(c.minimum).arg(c.recommended)),
              texts.end())
        << c.minimum;
  }
}

TEST_F(CreateVaultViewTest, ThePINStepRefusesShortAndDifferentPINsAndSetsTheKeysFirstPIN) {
  softkey::AuthenticatorSettings settings;
  settings.minPINLength = 8;
  auto key = plug(std::nullopt, settings);
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  create(*wizard);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
  click(view, CreateVaultView::usePINTitle);
  ASSERT_EQ(view.phase(), Phase::setPIN);
  EXPECT_EQ(titleOf(view), CreateVaultView::setPINTitle);
  EXPECT_EQ(view.newPINField()->placeholderText(), CreateVaultView::newPINPlaceholder);
  EXPECT_EQ(view.confirmPINField()->placeholderText(), CreateVaultView::confirmPINPlaceholder);
  EXPECT_EQ(view.newPINField()->echoMode(), QLineEdit::Password);

  // A PIN with a NUL in it never gets into either field (a key would take
  // only the part before it); one longer than a key takes is refused.
  for (QLineEdit* field : {view.newPINField(), view.confirmPINField()}) {
    field->clear();
    field->insert(QString::fromUtf16(u"abcd\0efgh", 9));
    EXPECT_EQ(field->text(), QString()) << field->objectName().toStdString();
  }
  type(view.newPINField(), QString(64, QChar(u'7')));
  type(view.confirmPINField(), QString(64, QChar(u'7')));
  click(view, CreateVaultView::setPINButtonTitle);
  EXPECT_EQ(view.phase(), Phase::setPIN);
  EXPECT_EQ(errorLine(view), CreateVaultRules::pinTooLong);

  // Seven letters are too short for 8; the fields keep what was typed.
  type(view.newPINField(), QStringLiteral("abcdefg"));
  type(view.confirmPINField(), QStringLiteral("abcdefg"));
  click(view, CreateVaultView::setPINButtonTitle);
  EXPECT_EQ(view.phase(), Phase::setPIN);
  EXPECT_EQ(errorLine(view), QStringLiteral("At least 8 characters."));
  EXPECT_EQ(view.newPINField()->text(), QStringLiteral("abcdefg"));
  EXPECT_EQ(view.confirmPINField()->text(), QStringLiteral("abcdefg"));

  // Four two-byte letters make eight bytes but only four characters, which
  // is what the key counts; eight such letters are enough. A different
  // confirmation is refused, a decomposed form of the same letters is not.
  type(view.newPINField(), QStringLiteral(u"\u00E4\u00F6\u00FC\u00E9"));
  type(view.confirmPINField(), QStringLiteral(u"\u00E4\u00F6\u00FC\u00E9"));
  click(view, CreateVaultView::setPINButtonTitle);
  EXPECT_EQ(errorLine(view), QStringLiteral("At least 8 characters."));
  const QString pin = QStringLiteral(u"\u00E4\u00F6\u00FC\u00E9\u00E4\u00F6\u00FC\u00E9");
  type(view.newPINField(), pin);
  type(view.confirmPINField(), QStringLiteral(u"\u00E4\u00F6\u00FC\u00E9\u00E4\u00F6\u00FC\u00E8"));
  click(view, CreateVaultView::setPINButtonTitle);
  EXPECT_EQ(errorLine(view), QStringLiteral(u"The two PINs don\u2019t match."));

  // "Cancel" goes back to the choice, which still shows the error; the
  // fields keep their text for the way back.
  click(view, CreateVaultView::cancelTitle);
  EXPECT_EQ(view.phase(), Phase::choosePIN);
  EXPECT_EQ(errorLine(view), QStringLiteral(u"The two PINs don\u2019t match."));
  click(view, CreateVaultView::usePINTitle);
  ASSERT_EQ(view.phase(), Phase::setPIN);
  EXPECT_EQ(view.newPINField()->text(), pin);

  type(view.confirmPINField(), pin.normalized(QString::NormalizationForm_D));
  ui->answerPIN(pin.toStdString());
  click(view, CreateVaultView::setPINButtonTitle);
  EXPECT_EQ(view.phase(), Phase::settingPIN);
  EXPECT_FALSE(view.error());
  EXPECT_EQ(spinnerText(view), CreateVaultView::settingPINText);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::recovery)) << view.error().value_or("").toStdString();
  EXPECT_EQ(key->pin(), pin.toStdString());
  EXPECT_TRUE(HeaderStore::load(VaultLayout(driveFolders().at(0))).header.policy.requirePIN);
}

TEST_F(CreateVaultViewTest, AFailedPINSettingReturnsToThePINStepWithEmptyFields) {
  auto key = plug();
  key->script(softkey::Command::setPIN, softkey::Answer::withStatus(softkey::ctap::pinBlocked));
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  create(*wizard);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
  click(view, CreateVaultView::usePINTitle);
  type(view.newPINField(), QStringLiteral("123456"));
  type(view.confirmPINField(), QStringLiteral("123456"));
  click(view, CreateVaultView::setPINButtonTitle);
  ASSERT_TRUE(test::processUntil([&] { return view.phase() != Phase::settingPIN; }));
  EXPECT_EQ(view.phase(), Phase::setPIN);
  EXPECT_EQ(errorLine(view), message(FenwardenError::pinBlocked()));
  EXPECT_TRUE(view.newPINField()->text().isEmpty());
  EXPECT_TRUE(view.confirmPINField()->text().isEmpty());
  EXPECT_FALSE(key->pin());
  EXPECT_TRUE(driveFolders().empty());
}

TEST_F(CreateVaultViewTest, FailuresReturnToTheStartPageAndACancelShowsNothing) {
  // No key: the key check fails.
  auto gone = plug();
  gone->unplug();
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  create(*wizard);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::form));
  EXPECT_EQ(errorLine(view), message(FenwardenError::noAuthenticatorPresent()));

  // The PIN dialog cancelled during creation.
  plug("1234");
  ui->answerPIN(std::nullopt);
  create(*wizard);
  EXPECT_FALSE(errorLine(view)) << "Create clears the error";
  ASSERT_TRUE(waitForPhase(*wizard, Phase::choosePIN));
  click(view, CreateVaultView::usePINTitle);
  ASSERT_TRUE(waitForPhase(*wizard, Phase::form));
  EXPECT_EQ(errorLine(view), message(FenwardenError::pinRequired()));

  // A creation cancelled while it waits for the touch: back, with no message.
  auto slow = plug();
  slow->touchOnlyWhenTold();
  toFirstTouch(*wizard, *slow);
  LibFido2Provider::cancelAllInFlight();
  ASSERT_TRUE(waitForPhase(*wizard, Phase::form));
  EXPECT_FALSE(view.error());
  EXPECT_FALSE(errorLine(view));
  test::processUntil([&] { return driveFolders().empty(); });
  EXPECT_TRUE(driveFolders().empty());
  EXPECT_FALSE(registry->hasPendingCreate());
}

TEST_F(CreateVaultViewTest, TheSpinnerCountsTheTwoTouches) {
  auto key = plug();
  key->touchOnlyWhenTold();
  auto wizard = openWizard();
  CreateVaultView& view = *wizard->view;
  toFirstTouch(*wizard, *key);
  EXPECT_EQ(titleOf(view), CreateVaultView::workingTitle);
  EXPECT_EQ(view.step()->stepDots()->current(), 2);
  EXPECT_TRUE(view.step()->footer()->findChildren<QPushButton*>().isEmpty());
  QApplication::processEvents();
  EXPECT_EQ(spinnerText(view), QStringLiteral("Touch your key when it blinks (touch 1 of 2)"));
  key->touch();
  ASSERT_TRUE(test::processUntil([&] { return view.touchStep() == 2; }, 60000));
  EXPECT_EQ(spinnerText(view), QStringLiteral("Touch your key when it blinks (touch 2 of 2)"));
  ASSERT_TRUE(waitForTouchRequest(*key));
  key->touch();
  ASSERT_TRUE(waitForPhase(*wizard, Phase::recovery));
}

TEST_F(CreateVaultViewTest, ACreationThatReturnsAfterItsWindowClosedOrItsWizardWentLeavesNoDrive) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "wizard destroyed" : "window closed");
    auto key = plug();
    key->touchOnlyWhenTold();
    auto wizard = openWizard();
    toFirstTouch(*wizard, *key);
    if (destroyed) {
      wizard->view.reset();
    } else {
      wizard->open = false;
      wizard->view->hide();
    }
    key->touchAutomatically();
    key->touch();
    ASSERT_TRUE(test::processUntil([&] { return key->credentialCount() == 1 && !registry->hasPendingCreate() &&
                                               driveFolders().empty() && blockingWorkInFlight() == 0; },
                                   60000));
    if (!destroyed) {
      EXPECT_EQ(wizard->view->phase(), Phase::working) << "nothing is shown in a closed window";
      EXPECT_FALSE(wizard->view->holdsPendingDrive());
    }
    EXPECT_TRUE(registry->vaults.get().empty());
  }
}

TEST_F(CreateVaultViewTest, EachWizardCommitsOrDiscardsOnlyItsOwnDrive) {
  // Wizard A's creation waits at the first touch while its window is closed
  // and wizard B makes a drive to its recovery step.
  auto first = plug();
  first->touchOnlyWhenTold();
  auto a = openWizard();
  toFirstTouch(*a, *first);
  a->open = false;
  a->view->hide();

  const auto aFolders = driveFolders();
  ASSERT_EQ(aFolders.size(), 1u) << "A's creation made its folder before the touch";
  plug();
  auto b = openWizard();
  toRecovery(*b);
  ASSERT_TRUE(b->view->holdsPendingDrive());
  std::vector<fs::path> bFolder;
  for (const auto& f : driveFolders()) {
    if (f != aFolders[0]) bFolder.push_back(f);
  }
  ASSERT_EQ(bFolder.size(), 1u);

  // A's late creation returns: it neither replaces B's drive nor takes it.
  first->touchAutomatically();
  first->touch();
  ASSERT_TRUE(test::processUntil([&] { return a->view->phase() == Phase::form && blockingWorkInFlight() == 0; },
                                 60000));
  EXPECT_FALSE(a->view->holdsPendingDrive());
  a->view->discardOwnPending();
  a->view.reset();
  QApplication::processEvents();
  EXPECT_TRUE(b->view->holdsPendingDrive());
  test::processUntil([&] { return driveFolders().size() == 1; });
  EXPECT_EQ(driveFolders(), bFolder);

  // B commits; a third wizard closed at its recovery step then discards its
  // own drive and leaves B's registered one alone.
  type(b->view->answerField(), askedWord(*b->view));
  click(*b->view, CreateVaultView::finishTitle);
  ASSERT_EQ(registry->vaults.get().size(), 1u);
  auto c = openWizard();
  toRecovery(*c);
  ASSERT_TRUE(c->view->holdsPendingDrive());
  c->view->discardOwnPending();
  EXPECT_FALSE(registry->hasPendingCreate());
  test::processUntil([&] { return driveFolders().size() == 1 && blockingWorkInFlight() == 0; });
  ASSERT_EQ(driveFolders().size(), 1u);
  EXPECT_EQ(registry->vaults.get()[0]->layout.root, driveFolders()[0]) << "the committed drive stays";
}

TEST_F(CreateVaultViewTest, EveryPhaseCanBeShownWithItsTitleAndMainButton) {
  struct Case {
    Phase phase;
    std::string name;
    QString icon;
    QString title;
    int step;
    std::vector<QString> buttons;  // in order; the last is the default button
  };
  const std::vector<Case> cases = {
      {Phase::form, "form", "externaldrive.badge.plus", CreateVaultView::formTitle, 1, {"Cancel", "Create"}},
      {Phase::checking, "checking", "externaldrive.badge.plus", CreateVaultView::checkingTitle, 1, {}},
      {Phase::choosePIN, "choosePIN", "lock.shield", CreateVaultView::choosePINTitle, 1, {"Cancel", "Continue without PIN", "Use PIN"}},
      {Phase::setPIN, "setPIN", "lock.shield", CreateVaultView::setPINTitle, 1, {"Cancel", "Set PIN"}},
      {Phase::settingPIN, "settingPIN", "lock.shield", CreateVaultView::setPINTitle, 1, {}},
      {Phase::working, "working", "hand.tap.fill", CreateVaultView::workingTitle, 2, {}},
      {Phase::recovery, "recovery", "key.horizontal.fill", CreateVaultView::recoveryTitle, 3, {"Finish"}},
  };
  std::vector<std::string> words;
  for (int i = 1; i <= 24; ++i) words.push_back("word" + std::to_string(i));
  makeRegistry();
  auto wizard = openWizard();
  for (const Case& c : cases) {
    wizard->view->showPhaseForPreview(c.phase, words);
    QApplication::processEvents();
    WizardScaffold* step = wizard->view->step();
    SCOPED_TRACE(c.title.toStdString());
    EXPECT_EQ(wizard->view->phase(), c.phase);
    EXPECT_EQ(step->icon(), c.icon);
    EXPECT_EQ(step->titleLabel()->text(), c.title);
    EXPECT_EQ(step->stepDots()->current(), c.step);
    EXPECT_EQ(step->stepDots()->total(), 3);
    std::vector<QString> titles;
    QPushButton* defaultButton = nullptr;
    for (auto* button : step->footer()->findChildren<QPushButton*>()) {
      titles.push_back(button->text());
      if (button->isDefault()) defaultButton = button;
    }
    EXPECT_EQ(titles, c.buttons);
    if (!c.buttons.empty()) {
      ASSERT_NE(defaultButton, nullptr);
      EXPECT_EQ(defaultButton->text(), c.buttons.back());
    }
    EXPECT_EQ(wizard->view->width(), WizardScaffold::frameWidth);
    test::screenshot(wizard->view.get(), "create-wizard-" + c.name);
  }
  EXPECT_EQ(gridWords(*wizard->view).size(), 24u);
  EXPECT_EQ(gridWords(*wizard->view)[0], QStringLiteral("word1"));
  EXPECT_FALSE(wizard->view->holdsPendingDrive()) << "a preview holds no drive";
}

TEST(SecretClipboard, TakesBackOnlyItsOwnText) {
  QClipboard* board = QGuiApplication::clipboard();
  {
    SecretClipboard secret;
    ASSERT_TRUE(secret.copy(SecureBytes::fromText("1. abandon")));
    EXPECT_TRUE(secret.holdsOurs());
    board->setText(QStringLiteral("something else"));
    EXPECT_FALSE(secret.holdsOurs());
  }
  EXPECT_EQ(board->text(), QStringLiteral("something else")) << "the user's own copy stays";
  {
    SecretClipboard secret;
    ASSERT_TRUE(secret.copy(SecureBytes::fromText("1. abandon")));
  }
  EXPECT_TRUE(board->text().isEmpty());
}

}  // namespace
}  // namespace kavri
