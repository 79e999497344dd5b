/*
 * Opens the status menu's wizard windows and runs its modal dialogs. The menu's hooks lead to the
 * public operations: the wizard ones go through open, which asks a factory for fresh content and
 * puts it into the kind's reused window, while the others run an alert or folder panel and pass
 * the answer to the registry. A modal run spins a nested event loop in which this controller or a
 * window may be destroyed, so weak pointers are checked after it returns. Alongside this,
 * subscriptions to the drives' states close windows whose drive has locked.
 */
#include "FenwardenApp/MenuWindows.hpp"

#include <QFileDialog>
#include <QTimer>

#include <exception>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/StatusMenuModel.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

namespace {

using S = ConfirmDialog::Style;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The two headings explain the first and third buttons of confirmRemove, so wording here and there
// has to change together.
const std::vector<ConfirmDialog::Row>& removeRows() {
  static const std::vector<ConfirmDialog::Row> rows = {
      {S::heading, QStringLiteral("Keep files")},
      {S::body, QStringLiteral("Removes this drive from KAVRI but keeps the encrypted folder. Registered KAVRI Keys "
                               "remain intact. To use it again, select Add existing KAVRI Drive.")},
      {S::heading, QStringLiteral("Delete files")},
      {S::body, QStringLiteral("Permanently deletes the encrypted folder.")},
  };
  return rows;
}

// Built on the first call and kept in a static, so the returned reference stays valid for the
// dialog that uses it.
const std::vector<ConfirmDialog::Row>& keySupportRows() {
  static const std::vector<ConfirmDialog::Row> rows = {
      {S::heading, QStringLiteral("1. Unlock a locked KAVRI Key")},
      {S::body, QStringLiteral("If your KAVRI Key is locked, you can restore access by performing a factory reset "
                               "with fido2-token -R <device> (package fido2-tools; fido2-token -L lists the "
                               "devices), or with your key maker\u2019s own tool.")},
      {S::note, QStringLiteral("Please note: A factory reset will erase all registrations stored on your KAVRI Key.")},
      {S::heading, QStringLiteral("2. Add or change your PIN")},
      {S::body, QStringLiteral("To set a new PIN, use fido2-token -S <device>; to change your existing PIN, "
                               "fido2-token -C <device>. Any FIDO2 key works with these, or with your key "
                               "maker\u2019s own tool.")},
      {S::heading, QStringLiteral(u"3. If you can\u2019t use your KAVRI Key")},
      {S::body, QStringLiteral(u"If you can\u2019t add your KAVRI Key or it isn\u2019t recognized by KAVRI, visit the "
                               u"KAVRI Key Support page on our website for troubleshooting steps.")},
  };
  return rows;
}

std::optional<std::filesystem::path> runPanel(QFileDialog& panel) {
  // A zero timer fires only once an event loop runs, here the one inside exec, so the panel is
  // raised after it is up. The panel is also the timer's context, so the callback cannot outlive
  // it.
  QTimer::singleShot(0, &panel, [&panel] { bringToFront(&panel); });
  // Covers the whole of exec: window contents handed to deleteWhenIdle meanwhile are kept until
  // the run has ended.
  const ModalRuns::Scope run;
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(panel.selectedFiles().first().toStdString());
}

}  // namespace

MenuWindows::MenuWindows(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
  // The defaults below capture this weak pointer, so copies of them do not prolong the registry's
  // life; parts_ holds the strong reference. With the registry gone they answer false or do
  // nothing.
  const std::weak_ptr<VaultRegistry> registry = parts_.registry;
  // Only empty slots are filled, so a callback supplied by the caller wins over the registry's
  // default.
  if (!parts_.createHoldsPendingDrive) {
    parts_.createHoldsPendingDrive = [registry] {
      auto r = registry.lock();
      return r && r->hasPendingCreate();
    };
  }
  if (!parts_.discardPending) {
    parts_.discardPending = [registry] {
      if (auto r = registry.lock()) r->discardPendingCreate();
    };
  }
  if (!parts_.runAlert) parts_.runAlert = [](AlertDialog& alert) { return alert.runModal(); };
  if (!parts_.runFolderPanel) parts_.runFolderPanel = runPanel;
  if (!parts_.removeDecoy) {
    parts_.removeDecoy = [registry](VaultItemPtr item, std::function<void(Outcome<void>)> done) {
      if (auto r = registry.lock()) r->removeDecoy(std::move(item), std::move(done));
    };
  }
  if (!parts_.openKeySupportPage) {
    parts_.openKeySupportPage = [registry] {
      if (auto r = registry.lock()) r->parts().ui.desktop->openKeySupportPage();
    };
  }
  watchDrives();
}

void MenuWindows::watchDrives() {
  // Two layers of subscriptions: this one follows the list of drives, and for each list it builds
  // one state subscription per drive. The new set is complete before it replaces the old one,
  // whose subscriptions end with that assignment.
  QPointer<MenuWindows> self(this);
  drivesWatch_ = parts_.registry->vaults.subscribe([self](const std::vector<VaultItemPtr>& items) {
    if (!self) return;
    std::vector<Subscription> next;
    for (const auto& item : items) {
      // Subscribing replays the state the drive is in now.
      auto wasMounted = std::make_shared<bool>(false);
      // Keeps the drive's id, not the item, so watching a drive does not hold on to the item. The
      // flag is shared between calls of this one subscription and starts afresh with the next
      // list.
      next.push_back(item->state.subscribe([self, id = item->id, wasMounted](const VaultState& state) {
        // Only the step from mounted to not mounted counts as a lock. A drive that is locked when
        // subscribed gives false, then false, and closes nothing; one that is mounted sets the
        // flag, and its next unmounted state calls driveLocked.
        const bool mounted = isMounted(state);
        const bool locked = *wasMounted && !mounted;
        *wasMounted = mounted;
        if (locked && self) self->driveLocked(id);
      }));
    }
    self->stateWatches_ = std::move(next);
  });
}

void MenuWindows::driveLocked(const std::string& vaultID) {
  // The remembered id outlives the closing of a window, so this may also reach a window that is
  // already hidden. A window last opened for another drive does not match and stays as it is.
  const auto close = [&](Kind kind) {
    if (MenuWindow* window = field(kind); window && driveOf(kind) == vaultID) window->closeWithoutAsking();
  };
  close(Kind::removeKey);
  // The first decoy password opens the new decoy in the drive's place,
  // which takes the drive down: that is the window's own work finishing.
  if (!parts_.registry->decoyOpening()) close(Kind::hidden);
  // Pulling the key that proved the addition, to plug in the new one, is
  // the addition's own swap of keys; every other lock ended the addition
  // before it reached the drive.
  if (!parts_.registry->addKeyInProgress()) close(Kind::addKey);
}

std::string& MenuWindows::driveOf(Kind kind) {
  switch (kind) {
    case Kind::addKey: return addKeyDrive_;
    case Kind::removeKey: return removeKeyDrive_;
    case Kind::hidden: return hiddenDrive_;
    case Kind::create:
    case Kind::welcome: break;
  }
  // These kinds belong to no drive, but a reference must still be returned. It is emptied each
  // time so that nothing written through an earlier reference can show up as an id.
  noDrive_.clear();
  return noDrive_;
}

MenuWindows::~MenuWindows() {
  for (auto kind : {Kind::create, Kind::addKey, Kind::removeKey, Kind::welcome, Kind::hidden}) {
    // Gone without asking and without discarding: the application is ending.
    if (auto& window = field(kind)) {
      // Both callbacks of the create window capture this controller by plain pointer, so they are
      // cleared before the window is torn down.
      window->shouldClose = nullptr;
      window->willClose = nullptr;
      // The windows are made without a parent, so no QObject tree deletes them; this controller
      // has to.
      delete window.data();
    }
  }
}

// Returns the slot itself, so that open can store a new window in it. A slot turns null when its
// window is destroyed, and the next open then makes another.
QPointer<MenuWindow>& MenuWindows::field(Kind kind) {
  switch (kind) {
    case Kind::create: return createWindow_;
    case Kind::addKey: return addKeyWindow_;
    case Kind::removeKey: return removeKeyWindow_;
    case Kind::welcome: return welcomeWindow_;
    case Kind::hidden: break;
  }
  return hiddenWindow_;
}

// The cast only lets this const getter share field's lookup; nothing is changed through it.
MenuWindow* MenuWindows::window(Kind kind) const { return const_cast<MenuWindows*>(this)->field(kind).data(); }

// Bound to the one content it was made for: a wizard that was replaced by a
// newer one in the same window cannot close the newer one.
MenuWindows::OnClose MenuWindows::closerFor(Kind kind, const std::shared_ptr<QPointer<QWidget>>& content) {
  QPointer<MenuWindows> self(this);
  return [self, kind, content] {
    if (!self) return;
    // Compared at the time of the call. If wizard A was replaced by B, A's holder points to A or,
    // once A is deleted, to null, while the window's content is B, so A's late onClose does
    // nothing.
    MenuWindow* window = self->field(kind);
    if (window && window->content() == content->data()) window->closeWithoutAsking();
  };
}

// The content needs its onClose before it exists, so the closer gets a holder that is filled in
// only after the factory returns. A caller that needs the same holder for its own checks passes it
// in as made.
void MenuWindows::open(Kind kind, const QString& title, const std::function<QWidget*(OnClose)>& make,
                       std::shared_ptr<QPointer<QWidget>> made) {
  if (!made) made = std::make_shared<QPointer<QWidget>>();
  QWidget* content = make(closerFor(kind, made));
  // Tested before any window is touched: a factory that answers null leaves an open window with
  // the content it had.
  if (!content) return;
  *made = content;
  auto& window = field(kind);
  // The create callbacks are set once, with the window, yet serve later wizards too, because they
  // read parts_ each time they run.
  if (!window) {
    window = new MenuWindow(title);
    if (kind == Kind::create) {
      // The senses are opposite: createWindowAsks answers true to keep the window, shouldClose
      // answers true to let it close.
      window->shouldClose = [this] { return !createWindowAsks(); };
      window->willClose = [this] { parts_.discardPending(); };
    }
  }
  // Nothing is lost by closing the welcome window.
  window->escapeCloses = kind == Kind::welcome;
  // The decoy window serves both of its modes.
  if (kind == Kind::hidden) window->setWindowTitle(title);
  // Content goes in before show, so a window that was hidden does not reappear with its former
  // wizard.
  window->setContent(content);
  window->centre();
  window->show();
  bringToFront(window);
}

// True when the user keeps the window open rather than lose the drive that
// is made but not yet confirmed.
bool MenuWindows::createWindowAsks() {
  // With no unconfirmed drive there is nothing to lose, and the window closes without a question.
  if (!parts_.createHoldsPendingDrive()) return false;
  auto question = ConfirmDialog::makeConfirmDestructive(
      QStringLiteral("Discard the new KAVRI Drive?"),
      QStringLiteral(u"Your KAVRI Drive isn\u2019t created until you verify the recovery phrase. If you close now, "
                     u"KAVRI Drive won\u2019t be created and you\u2019ll need to set it up again."),
      QStringLiteral("Discard New KAVRI Drive"));
  // The question is about the wizard shown now: it ends when that wizard
  // gives way to a newer one or its window goes, and its answer never
  // reaches the newer one.
  const QPointer<MenuWindow> window = createWindow_;
  const QPointer<QWidget> askedAbout = window ? window->content() : nullptr;
  AlertDialog* alert = question.get();
  // The alert is the context object of both connections, so they end with it and cannot call abort
  // on a deleted alert.
  if (window) {
    connect(window, &MenuWindow::contentReplaced, alert, [alert] { alert->abort(); });
    connect(window, &QObject::destroyed, alert, [alert] { alert->abort(); });
  }
  QPointer<MenuWindows> self(this);
  // The first button is the discard; every other code, such as that of a cancel, keeps the window.
  const bool keep = parts_.runAlert(*question) != AlertDialog::firstButton;
  // An aborted question still returns a code, which must not decide about a different wizard. If
  // the controller, the window or the wizard asked about is gone or replaced, the answer is
  // ignored and the close refused.
  if (!self || !window || !askedAbout || window->content() != askedAbout) return true;
  return keep;
}

void MenuWindows::openCreate() {
  // Checked before the discard below, so a missing factory does not cost the user a pending drive.
  if (!parts_.views.makeCreate) {
    Log::system("app", "creating a drive is not available yet");
    return;
  }
  // A drive an earlier run made and the user never confirmed goes first.
  parts_.discardPending();
  // Asked by the wizard before it keeps a drive it made; like onClose it
  // speaks for its own content only, so a wizard replaced by a newer one
  // sees its window as closed.
  auto made = std::make_shared<QPointer<QWidget>>();
  QPointer<MenuWindows> self(this);
  auto isOpen = [self, made] {
    // The holder is null until the factory has returned, so a wizard that asks during its own
    // construction is told false.
    return self && self->createWindow_ && self->createWindow_->isVisible() && made->data() &&
           self->createWindow_->content() == made->data();
  };
  // Passes the holder that isOpen captured. Without it open would make one of its own, and isOpen
  // would answer false for good.
  open(Kind::create, createTitle, [&](OnClose onClose) { return parts_.views.makeCreate(std::move(onClose), isOpen); },
       made);
}

void MenuWindows::addKey(VaultItemPtr item) {
  if (!parts_.views.makeAddKey) return Log::system("app", "adding a key is not available yet");
  // Tells driveLocked which drive the window is for. The window is reused, so after opening it for
  // drive A and then B, a lock of A leaves it open and a lock of B closes it. The remove-key and
  // decoy windows follow the same rule.
  addKeyDrive_ = item->id;
  open(Kind::addKey, addKeyTitle, [&](OnClose onClose) { return parts_.views.makeAddKey(item, std::move(onClose)); });
}

void MenuWindows::removeKey(VaultItemPtr item) {
  if (!parts_.views.makeRemoveKey) return Log::system("app", "removing a key is not available yet");
  removeKeyDrive_ = item->id;
  open(Kind::removeKey, removeKeyTitle,
       [&](OnClose onClose) { return parts_.views.makeRemoveKey(item, std::move(onClose)); });
}

void MenuWindows::createHidden(VaultItemPtr item, bool changeMode) {
  if (!parts_.views.makeDecoy) return Log::system("app", "the decoy password window is not available yet");
  hiddenDrive_ = item->id;
  open(Kind::hidden, changeMode ? changeDecoyTitle : createDecoyTitle,
       [&](OnClose onClose) { return parts_.views.makeDecoy(item, changeMode, std::move(onClose)); });
}

void MenuWindows::showWelcome() {
  if (!parts_.views.makeWelcome) return Log::system("app", "the welcome window is not available yet");
  open(Kind::welcome, welcomeTitle, [this](OnClose onClose) {
    QPointer<MenuWindows> self(this);
    // Builds a button's callback that closes the welcome window first and then starts the next
    // operation. Closing may have side effects, so the controller is checked only after it.
    auto closeThen = [onClose, self](void (MenuWindows::*next)()) {
      return [onClose, self, next] {
        onClose();
        if (self) (self->*next)();
      };
    };
    return parts_.views.makeWelcome(closeThen(&MenuWindows::openCreate), closeThen(&MenuWindows::addExisting),
                                    onClose);
  });
}

void MenuWindows::addExisting() {
  QFileDialog panel;
  panel.setFileMode(QFileDialog::Directory);
  panel.setOption(QFileDialog::ShowDirsOnly, true);
  panel.setAcceptMode(QFileDialog::AcceptOpen);
  panel.setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
  panel.setWindowTitle(QStringLiteral("Choose a .kavri folder"));
  panel.setDirectory(qt(VaultRegistry::defaultVaultDirectory().string()));
  panel.setWindowModality(Qt::ApplicationModal);
  QPointer<MenuWindows> self(this);
  // Blocks until the panel is answered; a cancelled panel gives no path, and then nothing is
  // added.
  const auto chosen = parts_.runFolderPanel(panel);
  // Its failures reach the user through the registry's error.
  if (self && chosen && !chosen->empty()) parts_.registry->addExisting(*chosen);
}

void MenuWindows::confirmRemove(VaultItemPtr item) {
  auto alert = ConfirmDialog::makeRichAlert(QStringLiteral("Delete KAVRI Drive"), AlertDialog::Style::warning,
                                            removeRows(), 340,
                                            {QStringLiteral("Keep Files"), QStringLiteral("Cancel"),
                                             QStringLiteral("Delete Files")});
  QPointer<MenuWindows> self(this);
  const int answer = parts_.runAlert(*alert);
  if (!self) return;
  // Codes follow the order of the button list: first is Keep Files, third is Delete Files, which
  // leads to a second question. Cancel and any other code fall to the default and change nothing.
  switch (answer) {
    case AlertDialog::firstButton: parts_.registry->remove(item); break;
    case AlertDialog::thirdButton: confirmDelete(item); break;
    default: break;
  }
}

void MenuWindows::confirmDelete(VaultItemPtr item) {
  auto question = ConfirmDialog::makeConfirmDestructive(
      QStringLiteral("Permanently delete KAVRI Drive?"),
      QStringLiteral(u"This deletes the entire encrypted folder. The data inside is permanently lost and cannot be "
                     u"recovered. If it\u2019s currently mounted, it will be ejected first."),
      QStringLiteral("Delete Permanently"));
  QPointer<MenuWindows> self(this);
  // Only the first button deletes; any other way out leaves the drive alone. The controller is
  // tested after the run and before parts_ is used again.
  if (parts_.runAlert(*question) != AlertDialog::firstButton || !self) return;
  // It reports its own failures through the registry's error.
  parts_.registry->deleteVault(std::move(item));
}

void MenuWindows::confirmRemoveDecoy(VaultItemPtr item) {
  auto question = ConfirmDialog::makeConfirmDestructive(
      QStringLiteral("Remove decoy drive?"),
      QStringLiteral("This permanently erases all files on the decoy drive, and the decoy password will no longer "
                     "open anything. Your KAVRI Drive and its files are not affected."),
      QStringLiteral("Remove Decoy Drive"));
  QPointer<MenuWindows> self(this);
  if (parts_.runAlert(*question) != AlertDialog::firstButton || !self) return;
  // The outcome comes through a callback, by which time the controller may be gone; then no dialog
  // is shown. The error is read only when the outcome is not a success.
  parts_.removeDecoy(std::move(item), [self](Outcome<void> removed) {
    if (!self) return;
    if (removed) {
      self->alert(QStringLiteral("Decoy drive removed"),
                  QStringLiteral("The decoy password no longer opens anything. You can create a new decoy drive "
                                 "from Manage at any time."));
      return;
    }
    auto failure = ConfirmDialog::makeError(QStringLiteral(u"Couldn\u2019t remove decoy drive"),
                                            removeDecoyFailureText(removed.error()));
    self->parts_.runAlert(*failure);
  });
}

QString MenuWindows::removeDecoyFailureText(const std::exception_ptr& error) {
  // Rethrowing is how the type inside an exception_ptr is found out. The pointer must not be null,
  // as rethrow_exception requires one that holds an exception.
  try {
    std::rethrow_exception(error);
  } catch (const DecoySetupError& refusal) {
    return qt(refusal.userText());
  } catch (...) {
    return qt(UserFacingMessage::text(std::current_exception()));
  }
}

void MenuWindows::showKeySupport() {
  auto alert = ConfirmDialog::makeRichAlert(QStringLiteral("Manage your KAVRI Key"), AlertDialog::Style::informational,
                                            keySupportRows(), 420,
                                            {QStringLiteral("KAVRI Key Support"), QStringLiteral("Close")});
  QPointer<MenuWindows> self(this);
  // The second button and any other code just end the dialog.
  if (parts_.runAlert(*alert) == AlertDialog::firstButton && self) parts_.openKeySupportPage();
}

void MenuWindows::fillHooks(StatusMenuActions::Hooks& hooks) {
  QPointer<MenuWindows> self(this);
  // These two helpers turn a member function into a hook that does nothing once the controller is
  // gone: plain for operations without an argument, drive for those that take one.
  const auto plain = [self](void (MenuWindows::*operation)()) {
    return [self, operation] {
      if (self) (self->*operation)();
    };
  };
  const auto drive = [self](void (MenuWindows::*operation)(VaultItemPtr)) {
    return [self, operation](VaultItemPtr item) {
      if (self) (self->*operation)(std::move(item));
    };
  };
  hooks.openCreate = plain(&MenuWindows::openCreate);
  hooks.addExisting = plain(&MenuWindows::addExisting);
  hooks.showKeySupport = plain(&MenuWindows::showKeySupport);
  hooks.addKey = drive(&MenuWindows::addKey);
  hooks.removeKey = drive(&MenuWindows::removeKey);
  hooks.confirmRemoveDecoy = drive(&MenuWindows::confirmRemoveDecoy);
  hooks.confirmRemove = drive(&MenuWindows::confirmRemove);
  // Written out, as are the lines for changeDecoy, because createHidden takes a mode besides the
  // drive and does not fit the helper.
  hooks.createDecoy = [self](VaultItemPtr item) {
    if (self) self->createHidden(std::move(item), false);
  };
  hooks.changeDecoy = [self](VaultItemPtr item) {
    if (self) self->createHidden(std::move(item), true);
  };
}

void MenuWindows::alert(const QString& message, const QString& informative) {
  auto plain = ConfirmDialog::makePlainAlert(message, informative);
  parts_.runAlert(*plain);
}

}  // namespace kavri
