// The status menu's windows and dialogs over a real registry (not started)
// and real drive folders: one kept window per kind with fresh content on
// each opening, the create window's close question, the delete and decoy
// confirmations, the folder panel and the key-support help. Alerts are
// answered by a script, except where a real modal run is the point.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/MenuWindowViews.hpp"
#include "FenwardenApp/MenuWindows.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/StatusMenuActions.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenApp/Wizards/AddKeyView.hpp"
#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "FenwardenApp/Wizards/RemoveKeyView.hpp"
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"
#include "FenwardenApp/Wizards/WelcomeView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Kind = MenuWindows::Kind;

// One alert as the script saw it.
struct Asked {
  QString message;
  QString informative;
  QStringList buttons;
  // Texts of the labels in the alert's accessory view, in the order findChildren returns them.
  // Stays empty for an alert without one.
  QStringList rows;
  AlertDialog::Style style;
  // Maximum width of the label visited last, since each label overwrites it. It stays 0 when the
  // alert has no accessory view.
  int rowWidth = 0;
};

// Acts on the next modal alert once it is up (a real modal run, which
// blocks whoever started it).
void answerNextModal(std::function<void(AlertDialog*)> act) {
  // The timer fires only when an event loop turns, so this must be called before the code that
  // opens the alert. That code then blocks in the modal run, whose own loop delivers the timer.
  // The action is moved into the lambda because this function has long returned by then, and
  // whatever the action captured by reference must still be alive.
  QTimer::singleShot(0, [act = std::move(act)] {
    auto* alert = qobject_cast<AlertDialog*>(
        test::waitForWindow([](QWidget* w) { return qobject_cast<AlertDialog*>(w) && w->isModal(); }));
    // An ASSERT here leaves only the lambda, not the test. Without an alert the action is not run,
    // and the caller goes on with its own variables untouched.
    ASSERT_NE(alert, nullptr);
    act(alert);
  });
}

// No drive image is attached; anything else is not expected of it here.
class DetachedVolumes final : public VolumeManager {
 public:
  // Image work throws instead of quietly succeeding, so a test that strays into it shows up as an
  // error and not as a drive that seems to work.
  void create(const fs::path&, std::int64_t, const std::string&, const SecureBytes&) override { refuse(); }
  MountPoint attach(const fs::path&, const std::optional<fs::path>&, const SecureBytes&, bool) override {
    refuse();
    // Never reached, as refuse() does not return. It only gives the function a value to end on.
    return {};
  }
  void detach(const MountPoint&, bool) override { refuse(); }
  // The one question that gets an answer: code that first checks whether a drive is attached, such
  // as before a removal, hears that it is not and need not detach anything.
  std::optional<MountPoint> isAttached(const fs::path&) override { return std::nullopt; }

 private:
  [[noreturn]] static void refuse() { throw std::logic_error("no image work in these tests"); }
};

class MenuWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = test::scratchFolder("menu-windows");
    // The settings file lives in the scratch folder, so the stored drive list starts from this
    // test alone and goes away with the folder.
    settings = std::make_shared<SettingsStore>(folder / "settings.json");
    VaultRegistry::Parts parts;
    // Work handed to this executor runs on the Qt main thread when events are processed. Tests
    // that wait for the registry therefore have to turn the event loop, which is what processUntil
    // and the processEvents loops are for.
    parts.executor = QtMainExecutor::create();
    parts.settings = settings;
    parts.ui = makeQtUserInterface();
    parts.volume = std::make_shared<DetachedVolumes>();
    // The last drive forgotten takes no placeholder volume down here.
    parts.drives.forgetPlaceholder = [](std::function<void()> done) { done(); };
    registry = VaultRegistry::create(std::move(parts));
  }

  void TearDown() override {
    // The controller goes first, while the fixture members its callbacks reach into still exist.
    // The events queued by then are run next, and the folder is removed last so that none of them
    // finds its files gone.
    windows.reset();
    QApplication::processEvents();
    fs::remove_all(folder);
  }

  // A drive folder on disk with its header, registered.
  VaultItemPtr addDrive(const std::string& id, const std::string& label, bool requirePIN = false) {
    // The folder is named after the label, so two drives in one test need different labels or they
    // would share a folder: "Work" becomes Work.kavri.
    const VaultLayout layout(folder / (label + ".kavri"));
    fs::create_directories(layout.root);
    // A witness file: whether it is still there later tells a drive that was merely forgotten from
    // one whose folder was deleted.
    std::ofstream(layout.root / "keep-me") << "the drive's files";
    const Header header = headerFor(id, label, requirePIN);
    // The header is written to disk as well as given to the item, because key removal is checked
    // by loading it from the folder again.
    HeaderStore::write(header, layout);
    auto item = registry->makeItem(layout, header);
    registry->addItem(item);
    return item;
  }

  static Header headerFor(const std::string& id, const std::string& label, bool requirePIN) {
    Header header;
    header.vaultID = id;
    header.label = label;
    header.policy.requirePIN = requirePIN;
    // Two keys and a recovery phrase make three unlockers. The tests count on this: the remove-key
    // window lists two key rows, and removing one key leaves two unlockers in the header.
    header.unlockers = {Unlocker{.id = "k-first", .type = UnlockerType::fido2HmacSecret, .label = "First key"},
                        Unlocker{.id = "k-backup", .type = UnlockerType::fido2HmacSecret, .label = "Backup"},
                        Unlocker{.id = "u-recovery", .type = UnlockerType::recoveryPhrase}};
    return header;
  }

  // The parts with the script answering every alert; fakes for the views
  // and the pending drive are set by each test.
  MenuWindows::Parts scripted() {
    MenuWindows::Parts parts;
    parts.registry = registry;
    // The alert is never shown. Its texts and buttons are copied into a record while it is alive,
    // and the next scripted answer is returned as if the user had pressed that button.
    parts.runAlert = [this](AlertDialog& alert) {
      Asked seen{alert.messageText(), alert.informativeText(), {}, {}, alert.style()};
      for (auto* button : alert.buttons()) seen.buttons << button->text();
      if (QWidget* rows = alert.accessoryView()) {
        for (auto* label : rows->findChildren<QLabel*>()) {
          seen.rows << label->text();
          seen.rowWidth = label->maximumWidth();
        }
      }
      // Recorded before an answer is looked for, so an alert nobody scripted is counted too.
      asked.push_back(seen);
      EXPECT_FALSE(answers.empty()) << "unexpected alert " << seen.message.toStdString();
      // Taking the front of an empty queue would be undefined behaviour. The test has already
      // failed at this point, and the abort response lets the caller carry on to its end.
      if (answers.empty()) return AlertDialog::abortResponse;
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    };
    parts.openKeySupportPage = [this] { ++keySupportOpened; };
    // Reads the flag at the moment of asking, so a test can change it between opening a window and
    // closing it.
    parts.createHoldsPendingDrive = [this] { return pending; };
    // Counts each call, even when nothing was pending, and clears the flag as a real discard would
    // leave it.
    parts.discardPending = [this] {
      ++discards;
      pending = false;
    };
    // The callbacks are kept in the order the wizards are made, so index 0 belongs to the first
    // wizard and index 1 to the one that replaced it. Tests call them later to act as a wizard
    // that is already gone.
    parts.views.makeCreate = [this](MenuWindows::OnClose onClose, std::function<bool()> isOpen) {
      auto* content = new QLabel(QStringLiteral("create"));
      createClose.push_back(std::move(onClose));
      createIsOpen.push_back(std::move(isOpen));
      return content;
    };
    return parts;
  }

  // The controller with the application's own views.
  MenuWindows& withAppViews() {
    auto parts = scripted();
    // Puts the real wizards in place of the fakes. Alerts of the controller still go to the
    // script, but a question a wizard asks by itself is a real modal run, which answerNextModal
    // has to answer.
    MenuWindowViews::install(parts, registry);
    return make(std::move(parts));
  }

  MenuWindows& make(MenuWindows::Parts parts) {
    // The controller is owned by the fixture. The reference returned is good until the next call
    // of make() or until a test resets windows.
    windows = std::make_unique<MenuWindows>(std::move(parts));
    return *windows;
  }

  static QString text(QWidget* content) {
    // A null widget or one that is not a label gives an empty string, so a wrong content fails the
    // comparison instead of crashing.
    auto* label = qobject_cast<QLabel*>(content);
    return label ? label->text() : QString();
  }

  fs::path folder;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VaultRegistry> registry;
  // Reset by hand in TearDown: the members below are declared later and would be destroyed before
  // it, while its callbacks use them.
  std::unique_ptr<MenuWindows> windows;
  // Grows over the whole test and is not cleared between steps, so the expected sizes are running
  // totals.
  std::vector<Asked> asked;
  // Taken from the front, one for each alert, by the position of the button: firstButton is the
  // first text in the recorded list. Tests assign the whole queue anew before each step.
  std::deque<int> answers;
  int keySupportOpened = 0;
  bool pending = false;
  int discards = 0;
  std::vector<MenuWindows::OnClose> createClose;
  std::vector<std::function<bool()>> createIsOpen;
};

TEST_F(MenuWindowsTest, AddKeyForAnotherDriveReusesTheWindowWithAFreshWizard) {
  auto work = addDrive("a1", "Work");
  auto home = addDrive("b2", "Home");
  auto parts = scripted();
  std::vector<MenuWindows::OnClose> closers;
  // Keeps the close callback of each wizard past the wizard's own life, so that the first one can
  // be called after its replacement.
  parts.views.makeAddKey = [&](VaultItemPtr item, MenuWindows::OnClose onClose) {
    closers.push_back(std::move(onClose));
    return new QLabel(QString::fromStdString(item->label()));
  };
  auto& menu = make(parts);
  // Windows are made on first use; until then the lookup answers null.
  EXPECT_EQ(menu.window(Kind::addKey), nullptr);

  menu.addKey(work);
  MenuWindow* window = menu.window(Kind::addKey);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Add a backup key");
  // A guarded pointer, because the wizard is deleted when another takes its place. It turns null
  // then, which is how the deletion is seen below.
  QPointer<QWidget> first = window->content();
  EXPECT_EQ(text(first), "Work");
  // The window takes its size from the wizard it holds.
  EXPECT_EQ(window->size(), first->sizeHint());

  menu.addKey(home);
  EXPECT_EQ(menu.window(Kind::addKey), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(text(window->content()), "Home");
  // The old wizard may outlive the call that replaced it for a while, so its deletion is waited
  // for and not expected at once.
  EXPECT_TRUE(test::processUntil([&] { return first.isNull(); }));

  // The replaced wizard no longer reaches the window; the current one does.
  closers[0]();
  EXPECT_TRUE(window->isVisible());
  closers[1]();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(menu.window(Kind::addKey), window);  // kept, only hidden

  // Opening after a close has to show the hidden window again with a third wizard, not just bring
  // back the one left inside it.
  menu.addKey(work);
  EXPECT_EQ(menu.window(Kind::addKey), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(text(window->content()), "Work");
  EXPECT_TRUE(asked.empty());
}

TEST_F(MenuWindowsTest, TheDecoyWindowServesBothModesUnderItsTitleOfTheMoment) {
  auto work = addDrive("a1", "Work", true);
  auto parts = scripted();
  std::vector<bool> modes;
  parts.views.makeDecoy = [&](VaultItemPtr, bool changeMode, MenuWindows::OnClose) {
    modes.push_back(changeMode);
    return new QLabel(changeMode ? QStringLiteral("change") : QStringLiteral("create"));
  };
  auto& menu = make(parts);
  menu.createHidden(work, false);
  MenuWindow* window = menu.window(Kind::hidden);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Create a decoy drive");
  // Closed between the two modes, so the second opening has to renew the title and the content of
  // a hidden window.
  window->close();
  menu.createHidden(work, true);
  EXPECT_EQ(menu.window(Kind::hidden), window);
  EXPECT_EQ(window->windowTitle(), "Change decoy password");
  EXPECT_EQ(text(window->content()), "change");
  // One wizard was made for each opening, with the mode passed through unchanged. A window that
  // kept its first content would have left a single entry.
  EXPECT_EQ(modes, (std::vector<bool>{false, true}));
}

TEST_F(MenuWindowsTest, ClosingTheCreateWindowAsksOnlyWhileADriveIsPending) {
  const QString question = "Discard the new KAVRI Drive?";
  const QString explanation =
      "Your KAVRI Drive isn’t created until you verify the recovery phrase. If you close now, KAVRI Drive won’t be "
      "created and you’ll need to set it up again.";
  auto& menu = make(scripted());

  // Opening throws away what an earlier wizard left pending.
  pending = true;
  menu.openCreate();
  // The pending drive was dropped without a question: openCreate discards directly, and only
  // closing the window asks.
  EXPECT_EQ(discards, 1);
  MenuWindow* window = menu.window(Kind::create);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Create KAVRI Drive");
  ASSERT_EQ(createIsOpen.size(), 1u);
  EXPECT_TRUE(createIsOpen[0]());

  // Closed before a drive was made: no question; nothing was pending.
  window->close();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(window->isVisible());
  // The window object still exists, so being open has to mean that it is visible with this wizard
  // in it, not that there is a window.
  EXPECT_FALSE(createIsOpen[0]());

  // The recovery phrase was shown, not yet confirmed: Cancel keeps both.
  menu.openCreate();
  EXPECT_EQ(menu.window(Kind::create), window);
  pending = true;
  // Taken after the second opening, because that opening may discard as well. From here on the
  // count moves only through the close question.
  const int discardsBefore = discards;
  // The second button is "Cancel". The close is refused, so the window has to stay visible and the
  // pending drive has to stay as it was.
  answers = {AlertDialog::secondButton};
  window->close();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, question);
  EXPECT_EQ(asked[0].informative, explanation);
  EXPECT_EQ(asked[0].buttons, (QStringList{"Discard New KAVRI Drive", "Cancel"}));
  EXPECT_EQ(asked[0].style, AlertDialog::Style::critical);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(pending);
  EXPECT_EQ(discards, discardsBefore);

  // Confirmed: the window closes and the drive goes.
  answers = {AlertDialog::firstButton};
  window->close();
  // The question came up once more, making two in total. A close that was refused before does not
  // switch off later questions.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(pending);
  EXPECT_EQ(discards, discardsBefore + 1);
}

// The close question belongs to the wizard it asked about: a newer wizard
// put into the window meanwhile (from the tray) is never closed by its
// answer, and a real question ends when its wizard is replaced.
TEST_F(MenuWindowsTest, TheCloseQuestionEndsWithTheWizardItAskedAbout) {
  auto parts = scripted();
  // A copy of the scripted answerer, taken before the wrapper below replaces it. The wrapper calls
  // it after swapping the wizard, so the alert is still recorded and answered.
  const auto scriptedRun = parts.runAlert;
  QPointer<QWidget> replacement;
  bool replaceWhileAsking = true;
  parts.runAlert = [&](AlertDialog& alert) {
    if (replaceWhileAsking) {
      // Goes through the fixture's pointer because the controller is not made yet when this lambda
      // is written. It runs while close() is still waiting for its answer, so the window changes
      // its content in the middle of that call.
      windows->openCreate();
      replacement = windows->window(Kind::create)->content();
    }
    return scriptedRun(alert);
  };
  auto& menu = make(std::move(parts));
  menu.openCreate();
  MenuWindow* window = menu.window(Kind::create);
  ASSERT_NE(window, nullptr);

  // Answered "Discard" after the wizard it asked about was replaced.
  pending = true;
  // The answer says "Discard", but it arrives for a wizard that has left the window. The
  // controller has to notice the change before it acts on the answer.
  answers = {AlertDialog::firstButton};
  window->close();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_FALSE(replacement.isNull());
  EXPECT_TRUE(window->isVisible());
  // Visible is not enough: the window must also hold the very wizard that was put in during the
  // question.
  EXPECT_EQ(window->content(), replacement.data());
  ASSERT_EQ(createIsOpen.size(), 2u);
  EXPECT_TRUE(createIsOpen[1]());

}

TEST_F(MenuWindowsTest, ARealCloseQuestionGoesWhenItsWizardIsReplaced) {
  auto parts = scripted();
  parts.runAlert = nullptr;  // the real modal run
  auto& menu = make(std::move(parts));
  menu.openCreate();
  MenuWindow* window = menu.window(Kind::create);
  ASSERT_NE(window, nullptr);
  pending = true;
  bool endedWithItsWizard = false;
  // Arranged before close(), which does not return until the question has ended. The lambda
  // therefore runs inside that call and may use the test's variables by reference.
  answerNextModal([&](AlertDialog* alert) {
    EXPECT_EQ(alert->messageText(), "Discard the new KAVRI Drive?");
    // The alert may be deleted as soon as its wizard is replaced, so it is watched through a
    // pointer that turns null with it.
    const QPointer<AlertDialog> question(alert);
    menu.openCreate();  // from the tray, while the question is up
    // Either end counts: the alert deleted or merely hidden. The wait is limited so that a
    // question that stays up fails the test. The click below then ends the modal run, which would
    // otherwise block the test for good.
    endedWithItsWizard = test::processUntil([&] { return question.isNull() || !question->isVisible(); }, 5000);
    // Left up, it is answered as the user did: "Discard".
    if (!endedWithItsWizard && question) question->buttons().first()->click();
  });
  window->close();
  EXPECT_TRUE(endedWithItsWizard);
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(createIsOpen.size(), 2u);
  EXPECT_TRUE(createIsOpen[1]());
}

TEST_F(MenuWindowsTest, AFinishedCreateWizardClosesItsWindowWithoutAsking) {
  auto& menu = make(scripted());
  menu.openCreate();
  menu.openCreate();  // a second opening replaces the first wizard
  ASSERT_EQ(createClose.size(), 2u);
  MenuWindow* window = menu.window(Kind::create);
  // The replaced wizard sees its window as closed and cannot close it.
  EXPECT_FALSE(createIsOpen[0]());
  // Both wizards were given the same window, yet only the current one sees it as open. A late
  // answer from a replaced wizard can thus tell that it has no window to draw in.
  EXPECT_TRUE(createIsOpen[1]());
  createClose[0]();
  EXPECT_TRUE(window->isVisible());

  pending = true;  // e.g. a wizard that ends itself before the phrase was confirmed
  // The wizard's own end goes past the close question even with a drive pending. The discard still
  // happens, as the cleared flag shows below.
  createClose[1]();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(pending);
}

TEST_F(MenuWindowsTest, EscapeNeverClosesAKeptWindow) {
  auto& menu = make(scripted());
  menu.openCreate();
  MenuWindow* window = menu.window(Kind::create);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The content is a bare label, so there is no button for Escape to press and the key must have
  // no effect. The welcome window differs: there Escape closes it.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuWindowsTest, DeleteFilesThenCancelChangesNothing) {
  auto work = addDrive("a1", "Work");
  auto& menu = make(scripted());
  // One answer for each dialog: "Delete Files" is the third button of the first, which leads to
  // the second, where "Cancel" is the second button.
  answers = {AlertDialog::thirdButton, AlertDialog::secondButton};
  menu.confirmRemove(work);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].message, "Delete KAVRI Drive");
  EXPECT_EQ(asked[0].informative, "");
  EXPECT_EQ(asked[0].buttons, (QStringList{"Keep Files", "Cancel", "Delete Files"}));
  EXPECT_EQ(asked[0].style, AlertDialog::Style::warning);
  // The width limit of the explanatory rows. Without one a long sentence would stretch the dialog
  // instead of wrapping.
  EXPECT_EQ(asked[0].rowWidth, 340);
  EXPECT_EQ(asked[0].rows,
            (QStringList{"Keep files",
                         "Removes this drive from KAVRI but keeps the encrypted folder. Registered KAVRI Keys remain "
                         "intact. To use it again, select Add existing KAVRI Drive.",
                         "Delete files", "Permanently deletes the encrypted folder."}));
  EXPECT_EQ(asked[1].message, "Permanently delete KAVRI Drive?");
  EXPECT_EQ(asked[1].informative,
            "This deletes the entire encrypted folder. The data inside is permanently lost and cannot be recovered. "
            "If it’s currently mounted, it will be ejected first.");
  EXPECT_EQ(asked[1].buttons, (QStringList{"Delete Permanently", "Cancel"}));

  // There is no event to wait for when nothing should happen. Several turns of the loop give a
  // removal queued by mistake the chance to run before the checks.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  ASSERT_EQ(registry->vaults.get().size(), 1u);
  EXPECT_EQ(registry->vaults.get()[0], work);
  EXPECT_TRUE(fs::exists(work->layout.root / "keep-me"));
  EXPECT_TRUE(fs::exists(work->layout.headerURL()));
  EXPECT_FALSE(registry->lastError.get().has_value());

  // Cancel in the first dialog: nothing either.
  answers = {AlertDialog::secondButton};
  menu.confirmRemove(work);
  EXPECT_EQ(registry->vaults.get().size(), 1u);
}

TEST_F(MenuWindowsTest, KeepFilesForgetsTheDriveAndLeavesItsFolder) {
  auto work = addDrive("a1", "Work");
  auto home = addDrive("b2", "Home");
  auto& menu = make(scripted());
  // "Keep Files" is the first button and needs no second confirmation, so a single alert is
  // expected.
  answers = {AlertDialog::firstButton};
  menu.confirmRemove(work);
  EXPECT_EQ(asked.size(), 1u);
  // The registry finishes the removal later, so the list shrinks only while events are processed.
  EXPECT_TRUE(test::processUntil([&] { return registry->vaults.get().size() == 1; }));
  EXPECT_EQ(registry->vaults.get()[0], home);
  EXPECT_TRUE(fs::exists(work->layout.root / "keep-me"));
  EXPECT_TRUE(fs::exists(work->layout.headerURL()));
  // The stored list no longer names it either.
  const auto stored = settings->strings(VaultRegistry::defaultsKey);
  ASSERT_TRUE(stored.has_value());
  // The stored list names drives by the path of their folder. Without this check a forgotten drive
  // could come back from the settings at the next start although it had left the list in memory.
  EXPECT_EQ(std::count(stored->begin(), stored->end(), work->layout.root.string()), 0);
  EXPECT_EQ(std::count(stored->begin(), stored->end(), home->layout.root.string()), 1);
}

TEST_F(MenuWindowsTest, DeletePermanentlyDeletesTheFolder) {
  auto work = addDrive("a1", "Work");
  auto home = addDrive("b2", "Home");
  auto parts = scripted();
  auto& menu = make(parts);
  // "Delete Files" in the first dialog, then "Delete Permanently" in the second. Files are deleted
  // only after both.
  answers = {AlertDialog::thirdButton, AlertDialog::firstButton};
  menu.confirmRemove(work);
  EXPECT_TRUE(test::processUntil([&] { return registry->vaults.get().size() == 1; }));
  EXPECT_EQ(registry->vaults.get()[0], home);
  // Checked as soon as the drive has left the list, with no further wait, so the folder has to be
  // gone by then.
  EXPECT_FALSE(fs::exists(work->layout.root));
  EXPECT_TRUE(fs::exists(home->layout.root / "keep-me"));
  EXPECT_FALSE(registry->lastError.get().has_value());
}

TEST_F(MenuWindowsTest, RemovingTheDecoyAsksFirstAndShowsItsFailure) {
  // A drive without a PIN carries no decoy drive: the registry refuses.
  auto work = addDrive("a1", "Work", false);
  // The state is set by hand; no image is mounted. The drive has to look unlocked so that the
  // refusal comes from the missing PIN setup and not from a locked drive.
  work->state.set(VaultState::Unlocked{MountPoint{"/media/u/Work", "/dev/loop9"}});
  auto& menu = make(scripted());
  answers = {AlertDialog::secondButton};
  menu.confirmRemoveDecoy(work);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Remove decoy drive?");
  EXPECT_EQ(asked[0].informative,
            "This permanently erases all files on the decoy drive, and the decoy password will no longer open "
            "anything. Your KAVRI Drive and its files are not affected.");
  EXPECT_EQ(asked[0].buttons, (QStringList{"Remove Decoy Drive", "Cancel"}));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(asked.size(), 1u);  // cancelled: nothing further

  // The first answer confirms the removal, the second presses "OK" in the alert that reports the
  // failure. With the cancelled question before them this makes three alerts.
  answers = {AlertDialog::firstButton, AlertDialog::firstButton};
  menu.confirmRemoveDecoy(work);
  EXPECT_TRUE(test::processUntil([&] { return asked.size() == 3; }));
  EXPECT_EQ(asked[2].message, "Couldn’t remove decoy drive");
  EXPECT_EQ(asked[2].informative, QString::fromStdString(UserFacingMessage::text(FenwardenError::unwrapFailed())));
  EXPECT_EQ(asked[2].buttons, QStringList{"OK"});
  EXPECT_TRUE(fs::exists(work->layout.root / "keep-me"));
}

TEST_F(MenuWindowsTest, TheDecoyRemovalsOutcomeIsToldInItsOwnAlert) {
  auto work = addDrive("a1", "Work", true);
  auto parts = scripted();
  // Handed out one for each removal, from the front: the first succeeds, the second is refused.
  std::vector<Outcome<void>> outcomes = {Outcome<void>::success(Unit{}),
                                         Outcome<void>::failure(DecoySetupError::unlockVaultFirst())};
  std::vector<std::string> removed;
  parts.removeDecoy = [&](VaultItemPtr item, std::function<void(Outcome<void>)> done) {
    removed.push_back(item->id);
    // Copied before the entry is erased, since the reference would not outlive it.
    auto outcome = outcomes.front();
    outcomes.erase(outcomes.begin());
    // Answered later, on the main thread, as the registry does.
    QTimer::singleShot(0, [done, outcome] { done(outcome); });
  };
  auto& menu = make(parts);

  answers = {AlertDialog::firstButton, AlertDialog::firstButton};
  menu.confirmRemoveDecoy(work);
  // Checked without turning the loop: the confirmed removal starts within the call, and only its
  // outcome comes later.
  EXPECT_EQ(removed, std::vector<std::string>{"a1"});
  EXPECT_TRUE(test::processUntil([&] { return asked.size() == 2; }));
  EXPECT_EQ(asked[1].message, "Decoy drive removed");
  EXPECT_EQ(asked[1].informative,
            "The decoy password no longer opens anything. You can create a new decoy drive from Manage at any time.");
  EXPECT_EQ(asked[1].buttons, QStringList{"OK"});

  answers = {AlertDialog::firstButton, AlertDialog::firstButton};
  menu.confirmRemoveDecoy(work);
  EXPECT_TRUE(test::processUntil([&] { return asked.size() == 4; }));
  EXPECT_EQ(asked[3].message, "Couldn’t remove decoy drive");
  EXPECT_EQ(asked[3].informative, "Unlock your KAVRI Drive with your PIN once, then try again.");
  EXPECT_EQ(asked[3].style, AlertDialog::Style::critical);

  // The controller gone before the answer: nothing is shown.
  outcomes = {Outcome<void>::success(Unit{})};
  answers = {AlertDialog::firstButton};
  menu.confirmRemoveDecoy(work);
  // The controller goes while the answer is still waiting in the timer. The callback runs
  // afterwards and must not touch the destroyed object.
  windows.reset();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  // Four alerts from before plus the confirmation just answered. An outcome shown for the vanished
  // controller would have been the sixth.
  EXPECT_EQ(asked.size(), 5u);
}

// Needs no fixture, as the text is made from the error alone without a controller or a registry.
TEST(MenuWindowsText, ADecoyRefusalSpeaksForItselfAndOtherErrorsAsUsual) {
  struct Case {
    // Held as an exception pointer so that errors of unrelated types fit in one table and reach
    // the function with their own type intact.
    std::exception_ptr error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(DecoySetupError::unlockVaultFirst()),
       "Unlock your KAVRI Drive with your PIN once, then try again."},
      {std::make_exception_ptr(DecoySetupError::vaultTooFull()),
       "Your KAVRI Drive already holds files where the decoy drive would be stored, so a decoy drive can’t be set up "
       "for it."},
      {std::make_exception_ptr(FenwardenError::volumeBusy()), UserFacingMessage::text(FenwardenError::volumeBusy())},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), UserFacingMessage::genericFailure},
  };
  for (const auto& c : cases) {
    // Decoy errors give their own sentence, FenwardenError gives the usual text for users, and a
    // foreign error gives the generic failure: "disk on fire" must not appear in front of the
    // user.
    EXPECT_EQ(MenuWindows::removeDecoyFailureText(c.error).toStdString(), c.expected);
  }
  // The text for users and the technical one from what() have to stay different, or internal
  // wording would end up in the alert.
  EXPECT_FALSE(DecoySetupError::otherFileSystem().userText() == std::string(DecoySetupError::otherFileSystem().what()));
}

TEST_F(MenuWindowsTest, TheFolderPanelAddsTheChosenDrive) {
  // A drive folder that exists but is not registered.
  const VaultLayout layout(folder / "Old.kavri");
  fs::create_directories(layout.root);
  // The header is what makes the folder a drive: the id "c3" written here is the one expected in
  // the registry after the panel's choice.
  HeaderStore::write(headerFor("c3", "Old", false), layout);

  auto parts = scripted();
  std::optional<fs::path> choice;
  int panels = 0;
  // Receives the panel fully set up but does not run it, so its options can be checked and a
  // choice returned without a dialog on the screen.
  parts.runFolderPanel = [&](QFileDialog& panel) {
    ++panels;
    EXPECT_EQ(panel.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(panel.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(panel.labelText(QFileDialog::Accept), "Add");
    EXPECT_EQ(panel.windowTitle(), "Choose a .kavri folder");
    // Both sides are turned into absolute paths before comparing, so that a different spelling of
    // the same folder does not count as a difference.
    EXPECT_EQ(fs::path(panel.directory().absolutePath().toStdString()),
              fs::path(QDir(QString::fromStdString(VaultRegistry::defaultVaultDirectory().string()))
                           .absolutePath()
                           .toStdString()));
    // An empty choice stands for a cancelled panel. It is read at each call, so the test steers
    // the next opening by setting the variable.
    return choice;
  };
  auto& menu = make(parts);

  menu.addExisting();  // cancelled
  // A cancel has to leave no trace, not even an error, so the loop is turned before both are
  // checked.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_TRUE(registry->vaults.get().empty());
  EXPECT_FALSE(registry->lastError.get().has_value());

  // A path that does not exist passes the panel unchecked. The refusal comes from the registry,
  // later and through lastError, and adds no drive.
  choice = folder / "Missing.kavri";  // not a drive: the registry's error
  menu.addExisting();
  EXPECT_TRUE(test::processUntil([&] { return registry->lastError.get().has_value(); }));
  EXPECT_TRUE(registry->vaults.get().empty());

  choice = layout.root;
  menu.addExisting();
  EXPECT_TRUE(test::processUntil([&] { return registry->vaults.get().size() == 1; }));
  EXPECT_EQ(registry->vaults.get()[0]->id, "c3");
  EXPECT_EQ(panels, 3);
}

TEST_F(MenuWindowsTest, KeySupportEscapeChoosesClose) {
  auto parts = scripted();
  parts.runAlert = nullptr;  // the real modal run
  auto& menu = make(parts);
  QStringList rows;
  answerNextModal([&](AlertDialog* alert) {
    EXPECT_EQ(alert->messageText(), "Manage your KAVRI Key");
    EXPECT_EQ(alert->style(), AlertDialog::Style::informational);
    // The texts are collected here because the alert may be gone after the modal run; they are
    // compared once showKeySupport has returned.
    for (auto* label : alert->accessoryView()->findChildren<QLabel*>()) rows << label->text();
    EXPECT_EQ(alert->accessoryView()->findChildren<QLabel*>().first()->maximumWidth(), 420);
    ASSERT_EQ(alert->buttons().size(), 2);
    EXPECT_EQ(alert->buttons()[0]->text(), "KAVRI Key Support");
    EXPECT_EQ(alert->buttons()[1]->text(), "Close");
    // Escape has to pick "Close", the second button. If it fell to the first, the support page
    // would be opened by a user who wanted out, which the counter below would show.
    QTest::keyClick(alert, Qt::Key_Escape);
  });
  menu.showKeySupport();
  EXPECT_EQ(keySupportOpened, 0);
  EXPECT_EQ(rows,
            (QStringList{"1. Unlock a locked KAVRI Key",
                         "If your KAVRI Key is locked, you can restore access by performing a factory reset with "
                         "fido2-token -R <device> (package fido2-tools; fido2-token -L lists the devices), or with "
                         "your key maker’s own tool.",
                         "Please note: A factory reset will erase all registrations stored on your KAVRI Key.",
                         "2. Add or change your PIN",
                         "To set a new PIN, use fido2-token -S <device>; to change your existing PIN, fido2-token -C "
                         "<device>. Any FIDO2 key works with these, or with your key maker’s own tool.",
                         "3. If you can’t use your KAVRI Key",
                         "If you can’t add your KAVRI Key or it isn’t recognized by KAVRI, visit the KAVRI Key Support "
                         "page on our website for troubleshooting steps."}));

  // Return presses the first button, so this time the page is opened exactly once.
  answerNextModal([](AlertDialog* alert) { QTest::keyClick(alert, Qt::Key_Return); });
  menu.showKeySupport();
  EXPECT_EQ(keySupportOpened, 1);
}

TEST_F(MenuWindowsTest, WelcomeCreateClosesWelcomeAndOpensTheCreateWindow) {
  auto parts = scripted();
  // Only the welcome view is real; the create window behind its button still gets the fake label.
  parts.views.makeWelcome = MenuWindowViews::welcome;
  int panels = 0;
  parts.runFolderPanel = [&](QFileDialog&) {
    ++panels;
    return std::optional<fs::path>();
  };
  auto& menu = make(parts);
  menu.showWelcome();
  MenuWindow* welcome = menu.window(Kind::welcome);
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->windowTitle(), "Welcome to KAVRI");
  auto* view = qobject_cast<WelcomeView*>(welcome->content());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(welcome->width(), WelcomeView::viewWidth);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(welcome));
  EXPECT_FALSE(test::screenshot(welcome, "menu-window-welcome").isNull());

  view->createButton()->click();
  // The click does both steps before it returns, closing the welcome window and opening the create
  // window, so no waiting is needed.
  EXPECT_FALSE(welcome->isVisible());
  ASSERT_NE(menu.window(Kind::create), nullptr);
  EXPECT_TRUE(menu.window(Kind::create)->isVisible());
  // The two buttons must not be mixed up: creating a drive does not run the folder panel.
  EXPECT_EQ(panels, 0);

  // Opened again: the same window with a new view; "Already have a KAVRI
  // Drive" closes it and runs the folder panel.
  menu.showWelcome();
  EXPECT_EQ(menu.window(Kind::welcome), welcome);
  auto* again = qobject_cast<WelcomeView*>(welcome->content());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, view);
  again->addExistingButton()->click();
  EXPECT_FALSE(welcome->isVisible());
  // The panel answered with no choice, and the welcome window is closed all the same. It does not
  // come back after a cancel.
  EXPECT_EQ(panels, 1);

  menu.showWelcome();
  qobject_cast<WelcomeView*>(welcome->content())->closeButton()->click();
  EXPECT_FALSE(welcome->isVisible());

  // Nothing is lost by closing it: Escape does.
  menu.showWelcome();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(welcome));
  QTest::keyClick(welcome, Qt::Key_Escape);
  EXPECT_FALSE(welcome->isVisible());
}

TEST(MenuWindowEscape, PressesAStepsOnlyButtonWhenItIsCloseOrOK) {
  // The title alone decides: "Close" and "OK" end a step without doing anything, while "Continue"
  // would move the user on, so Escape leaves it alone.
  for (const auto& [title, pressed] : std::vector<std::pair<QString, bool>>{
           {QStringLiteral("Close"), true}, {QStringLiteral("OK"), true}, {QStringLiteral("Continue"), false}}) {
    SCOPED_TRACE(title.toStdString());
    MenuWindow window(QStringLiteral("Remove a key"));
    auto* step = new QWidget;
    auto* layout = new QVBoxLayout(step);
    auto* button = new QPushButton(title, step);
    layout->addWidget(button);
    int presses = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });
    window.setContent(step);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(presses, pressed ? 1 : 0);
    // Now the step has two buttons. The count is not reset, so for "Close" it has to stay at 1
    // from the first press and for "Continue" at 0.
    auto* second = new QPushButton(QStringLiteral("Back"), step);
    layout->addWidget(second);
    // A widget added to a parent that is already on the screen stays hidden until shown, and a
    // hidden button might not be counted as a choice.
    second->show();
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(presses, pressed ? 1 : 0) << "two buttons: Escape decides nothing";
  }
}

TEST_F(MenuWindowsTest, TheRemoveKeyWindowShowsTheDrivesKeysInsideTheKeptWindow) {
  auto work = addDrive("a1", "Work");
  work->state.set(VaultState::Unlocked{{"/media/u/Work", "/dev/loop9"}});  // keys are removed from an open drive
  auto& menu = withAppViews();
  menu.removeKey(work);
  MenuWindow* window = menu.window(Kind::removeKey);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Remove a key");
  auto* view = dynamic_cast<RemoveKeyView*>(window->content());
  ASSERT_NE(view, nullptr);
  // The view is a child inside the kept window and not a top-level window of its own.
  EXPECT_FALSE(view->isWindow());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(window->size(), view->size());
  // Two rows for three unlockers: the recovery phrase is not offered for removal.
  EXPECT_EQ(view->step()->findChildren<QWidget*>(QStringLiteral("keyRow")).size(), 2);
  EXPECT_FALSE(test::screenshot(window, "menu-window-remove-key").isNull());

  // Its removal, confirmed in the window's own modal question, goes
  // through the registry to the header on disk.
  QPushButton* remove = nullptr;
  // Takes the first "Remove" and passes over the rest, so the key removed is the one in the top
  // button found.
  for (auto* b : view->step()->findChildren<QPushButton*>()) {
    if (b->text() == "Remove" && !remove) remove = b;
  }
  ASSERT_NE(remove, nullptr);
  QString confirmTitle;
  // Set up before the click, because the click blocks in the modal question until this lambda has
  // pressed its first button.
  answerNextModal([&](AlertDialog* alert) {
    confirmTitle = alert->buttons()[0]->text();
    alert->buttons()[0]->click();
  });
  remove->click();
  EXPECT_EQ(confirmTitle, "Remove Key");
  // The registry answers later; the window draws the list again then.
  EXPECT_TRUE(test::processUntil([&] { return view->revision() == 1; }));
  // Three unlockers less one key leaves the other key and the recovery phrase. Read from the disk,
  // so a change in memory alone would not pass.
  EXPECT_EQ(HeaderStore::load(work->layout).header.unlockers.size(), 2u);
  EXPECT_FALSE(view->error().has_value());
  EXPECT_EQ(view->step()->findChildren<QWidget*>(QStringLiteral("keyRow")).size(), 1);
  // The shorter list changes the size of the view, and the window has to follow it.
  EXPECT_EQ(window->size(), view->size());

  // Its "Close" closes the kept window.
  for (auto* b : view->step()->findChildren<QPushButton*>()) {
    if (b->text() == "Close") b->click();
  }
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MenuWindowsTest, TheApplicationsWizardsFillTheirKeptWindows) {
  auto work = addDrive("a1", "Work");
  auto& menu = withAppViews();

  menu.addKey(work);
  // A fake would be a plain label, so the type of the content proves that the application's own
  // wizard was installed for this kind.
  EXPECT_NE(dynamic_cast<AddKeyView*>(menu.window(Kind::addKey)->content()), nullptr);
  menu.createHidden(work, true);
  EXPECT_NE(dynamic_cast<SetDecoyPasswordView*>(menu.window(Kind::hidden)->content()), nullptr);
  EXPECT_EQ(menu.window(Kind::hidden)->windowTitle(), "Change decoy password");

  // The create window asks about the drive of the wizard it shows: one
  // that has made nothing yet is closed without a question.
  menu.openCreate();
  MenuWindow* create = menu.window(Kind::create);
  auto* wizard = dynamic_cast<CreateVaultView*>(create->content());
  ASSERT_NE(wizard, nullptr);
  // The question on closing depends on this answer. It is checked first, so that the missing alert
  // below is due to the wizard having no drive and not to a skipped question.
  EXPECT_FALSE(wizard->holdsPendingDrive());
  create->close();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(create->isVisible());
}

// A lock of the drive, whatever set it off, closes every window that acts on
// it, as the state the lock takes the drive through: a Save there would have
// set up, changed or emptied the decoy, or changed the keys, of a drive that
// is locked. Another drive's windows, and a drive kept unlocked when the
// question about its programs was answered so, keep theirs.
TEST_F(MenuWindowsTest, ALockClosesTheWindowsThatActOnThatDrive) {
  auto work = addDrive("a1", "Work", true);
  auto home = addDrive("b2", "Home", true);
  auto& menu = withAppViews();
  const MountPoint mounted{"/media/u/Work", "/dev/loop9"};
  struct Case {
    const char* name;
    std::function<void(const VaultItemPtr&)> open;
    Kind kind;
  };
  // Two entries share the kind "hidden", since both decoy modes use the same window and have to be
  // closed in either.
  const std::vector<Case> cases = {
      {"create a decoy drive", [&](const VaultItemPtr& d) { menu.createHidden(d, false); }, Kind::hidden},
      {"change decoy password", [&](const VaultItemPtr& d) { menu.createHidden(d, true); }, Kind::hidden},
      {"add a backup key", [&](const VaultItemPtr& d) { menu.addKey(d); }, Kind::addKey},
      {"remove a key", [&](const VaultItemPtr& d) { menu.removeKey(d); }, Kind::removeKey},
  };
  // Three states a lock can pass through or end in. With the four windows this makes twelve runs,
  // and each state alone has to be enough to close the window.
  const std::vector<std::pair<const char*, VaultState>> locks = {
      {"forced", VaultState::ForceDetaching{}},
      {"could not eject", VaultState::LockPending{mounted}},
      {"locked", VaultState::Locked{}},
  };
  for (const auto& c : cases) {
    for (const auto& [how, lockState] : locks) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      // Each run starts from two unlocked drives, because the run before left both locked.
      work->state.set(VaultState::Unlocked{mounted});
      home->state.set(VaultState::Unlocked{mounted});
      c.open(work);
      MenuWindow* window = menu.window(c.kind);
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(window->isVisible());

      // Asked about its programs, and kept unlocked; another drive locked.
      work->state.set(VaultState::Detaching{mounted});
      work->state.set(VaultState::Unlocked{mounted});
      home->state.set(VaultState::ForceDetaching{});
      home->state.set(VaultState::Locked{});
      // A close might be queued and not made at once, so the loop is turned before the window is
      // declared still open.
      QApplication::processEvents();
      EXPECT_TRUE(window->isVisible()) << "closed by a lock that was not its drive's";

      work->state.set(lockState);
      QApplication::processEvents();
      EXPECT_FALSE(window->isVisible()) << "open after its drive locked";
      // Ends the lock for the states that are only on the way to it, so that the next run unlocks
      // the drive from the same state each time.
      work->state.set(VaultState::Locked{});
    }
  }
}

// Opens the remove-key wizard for the drive; answers the wizard shown.
RemoveKeyView* openRemoveKey(MenuWindows& menu, const VaultItemPtr& drive) {
  menu.removeKey(drive);
  // Null when the window holds some other view, which the callers check before they use it.
  return dynamic_cast<RemoveKeyView*>(menu.window(Kind::removeKey)->content());
}

// Clicks the first key's "Remove" in the remove-key wizard.
void clickFirstRemove(RemoveKeyView* wizard) {
  // Does nothing when there is no such button. It returns right after the click, because the click
  // can run a modal question during which the wizard is replaced, and the remaining pointers in
  // the list may then be dead.
  for (auto* b : wizard->step()->findChildren<QPushButton*>()) {
    if (b->text() == "Remove") {
      b->click();
      return;
    }
  }
}

TEST_F(MenuWindowsTest, AKeyRemovalThatEndsAfterItsWizardWasReplacedLeavesTheNewOneAlone) {
  auto work = addDrive("a1", "Work");
  work->state.set(VaultState::Unlocked{{"/media/u/Work", "/dev/loop9"}});  // keys are removed from an open drive
  auto& menu = withAppViews();
  const QPointer<RemoveKeyView> first = openRemoveKey(menu, work);
  ASSERT_TRUE(first);
  answerNextModal([](AlertDialog* alert) { alert->buttons()[0]->click(); });
  // Returns when the question has been answered, with the removal started but its result still to
  // come through the event loop. The next opening falls into that gap.
  clickFirstRemove(first);
  // Chosen again from the menu before the registry has answered.
  menu.removeKey(work);
  auto* second = dynamic_cast<RemoveKeyView*>(menu.window(Kind::removeKey)->content());
  ASSERT_NE(second, nullptr);
  // Waits for both ends: the first wizard deleted and its removal written to disk. Replacing the
  // wizard does not call off a removal that was already confirmed.
  EXPECT_TRUE(test::processUntil([&] {
    return first.isNull() && HeaderStore::load(work->layout).header.unlockers.size() == 2;
  }));
  // The new wizard did not redraw for an answer that was not its own; a removal of its own would
  // have made this 1.
  EXPECT_EQ(second->revision(), 0);
  EXPECT_TRUE(menu.window(Kind::removeKey)->isVisible());
}

// A wizard's own question ends with the wizard: "Remove key?" still up
// when the window took a newer wizard is gone, and removes nothing.
TEST_F(MenuWindowsTest, AWizardsOwnQuestionEndsWhenTheWizardIsReplaced) {
  auto work = addDrive("a1", "Work");
  work->state.set(VaultState::Unlocked{{"/media/u/Work", "/dev/loop9"}});  // keys are removed from an open drive
  auto& menu = withAppViews();
  const QPointer<RemoveKeyView> first = openRemoveKey(menu, work);
  ASSERT_TRUE(first);
  bool endedWithItsWizard = false;
  answerNextModal([&](AlertDialog* alert) {
    const QPointer<AlertDialog> question(alert);
    menu.removeKey(work);  // chosen again from the menu while the question is up
    endedWithItsWizard = test::processUntil([&] { return question.isNull() || !question->isVisible(); }, 5000);
    // Left up, it is answered as the user would: "Remove Key".
    if (!endedWithItsWizard && question) question->buttons().first()->click();
  });
  // Blocks until the question is gone, whichever way it ended, so the flag set in the lambda is
  // final here.
  clickFirstRemove(first);
  EXPECT_TRUE(endedWithItsWizard);
  EXPECT_TRUE(test::processUntil([&] { return first.isNull(); }));
  QApplication::processEvents();
  // All three unlockers are still there. A question that vanishes with its wizard counts as a
  // cancel, although "Remove Key" is its first button.
  EXPECT_EQ(HeaderStore::load(work->layout).header.unlockers.size(), 3u);
  EXPECT_TRUE(menu.window(Kind::removeKey)->isVisible());
}

TEST_F(MenuWindowsTest, TheStatusMenuItemsReachTheirWindowsAndDialogs) {
  auto work = addDrive("a1", "Work", true);
  auto parts = scripted();
  std::vector<std::string> opened;
  parts.views.makeAddKey = [&](VaultItemPtr item, MenuWindows::OnClose) {
    opened.push_back("add key " + item->label());
    return new QLabel;
  };
  auto& menu = make(parts);
  StatusMenuActions::Parts actionParts;
  actionParts.registry = registry;
  actionParts.settings = settings;
  // Hooks are filled before the parts go to the actions, which would otherwise be made with empty
  // ones.
  menu.fillHooks(actionParts.hooks);
  // The controller fills in the hooks for its own windows and dialogs and leaves this one unset.
  EXPECT_FALSE(actionParts.hooks.checkForUpdates);
  StatusMenuActions actions(actionParts);

  MenuInputs inputs;
  // The menu works on this snapshot and not on the registry's items. The id "a1" is what ties the
  // entry to the registered drive.
  inputs.drives = {MenuDrive{"a1", "Work", VaultState::Locked{}, true, false}};
  const auto entry = [](MenuCommand command) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::action;
    e.command = command;
    // An index into inputs.drives, here the single drive. It is also set for commands that need no
    // drive, such as key support.
    e.drive = 0;
    return e;
  };
  actions.perform(entry(MenuCommand::addKey), inputs);
  EXPECT_EQ(opened, std::vector<std::string>{"add key Work"});
  // The second button is the harmless one in the three dialogs that follow: "Close" for key
  // support and "Cancel" for the two removals. The test only looks at which dialog came up.
  answers = {AlertDialog::secondButton};
  actions.perform(entry(MenuCommand::keySupport), inputs);
  answers = {AlertDialog::secondButton};
  actions.perform(entry(MenuCommand::deleteDrive), inputs);
  answers = {AlertDialog::secondButton};
  actions.perform(entry(MenuCommand::removeDecoy), inputs);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].message, "Manage your KAVRI Key");
  EXPECT_EQ(asked[1].message, "Delete KAVRI Drive");
  EXPECT_EQ(asked[2].message, "Remove decoy drive?");
  actions.perform(entry(MenuCommand::createDrive), inputs);
  EXPECT_TRUE(menu.window(Kind::create)->isVisible());

  // Once the controller is gone, the items do nothing.
  windows.reset();
  // The hooks in the actions outlive the controller and have to notice that it is gone. No answer
  // is scripted, so an alert here would fail the test and raise the count to four.
  actions.perform(entry(MenuCommand::keySupport), inputs);
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace kavri
