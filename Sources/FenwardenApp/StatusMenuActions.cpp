/*
 * Turns a chosen status-menu entry into a call on the registry, a drive, the settings, the desktop
 * or a hook. The constructor fills in defaults for some of the parts, and perform() then
 * dispatches on the entry's command. Drive commands first go through driveAt(), which maps the
 * index in the menu's snapshot to a drive in the current list, so entry and inputs must come from
 * the same menu build. Hooks may be empty: most then end in a log line through runHook().
 */
#include "FenwardenApp/StatusMenuActions.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/LaunchAtLogin.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "UpdateKit/UpdateService.hpp"

namespace kavri {

namespace {

void plainAlert(const std::string& message, const std::string& informative) {
  ConfirmDialog::makePlainAlert(QString::fromStdString(message), QString::fromStdString(informative))->runModal();
}

// Room beside the title for a title bar's icon and buttons.
constexpr int titleBarRoom = 150;

// exec() returns once the box is closed, and the temporary pointer then deletes it.
void aboutBox() { StatusMenuActions::makeAboutBox()->exec(); }

}  // namespace

std::unique_ptr<QMessageBox> StatusMenuActions::makeAboutBox() {
  // As QMessageBox::about builds it, except for the width: that box makes
  // room for its title with a guess far too narrow for a desktop's title
  // bar, which then cuts the title off.
  auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("About KAVRI"),
                                           QStringLiteral("KAVRI %1").arg(QCoreApplication::applicationVersion()),
                                           QMessageBox::Ok);
  const QIcon icon = box->windowIcon();
  // Shows the application's own icon in place of the Information symbol; actualSize() may give
  // less than 64 by 64 but never more.
  box->setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
  QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
  titleFont.setBold(true);
  // Measured in bold so that a bold title bar font fits as well.
  const int width = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + titleBarRoom;
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    // An empty item of no height in a new last row, spanning all columns, forces the grid to at
    // least this width. The grid owns the item.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
  return box;
}

StatusMenuActions::StatusMenuActions(Parts parts) : parts_(std::move(parts)) {
  // Only callables left empty get a default. An empty quit stays empty and is tested when used,
  // while registry and settings are used without a test.
  if (!parts_.loginItemEnabled) parts_.loginItemEnabled = [] { return LaunchAtLogin::isEnabled(); };
  if (!parts_.setLoginItem) parts_.setLoginItem = [](bool on) { return LaunchAtLogin::set(on); };
  if (!parts_.alert) parts_.alert = plainAlert;
  if (!parts_.about) parts_.about = aboutBox;
}

// If the menu showed A, B and C and B has gone since, index 2 still finds C by its id, and index 1
// gives null. An index past the snapshot gives null too.
VaultItemPtr StatusMenuActions::driveAt(std::size_t index, const MenuInputs& inputs) const {
  if (index >= inputs.drives.size()) return nullptr;
  // The menu may have stayed open while the list changed: find the drive by
  // what the menu showed, never act on whichever drive moved into its place.
  const auto& shown = inputs.drives[index];
  for (const auto& item : parts_.registry->vaults.get()) {
    if (item->id == shown.id) return item;
  }
  return nullptr;
}

void StatusMenuActions::runHook(const char* name, const std::function<void()>& hook) const {
  if (hook) {
    hook();
    return;
  }
  Log::system("app", std::string(name) + " is not available yet");
}

void StatusMenuActions::switchLoginItem() {
  // Reads the state at the time of the click, so a change made elsewhere while the menu was open
  // is taken into account.
  const bool enable = !parts_.loginItemEnabled();
  if (!parts_.setLoginItem(enable)) {
    parts_.alert("Open at login", LaunchAtLogin::failureText.toStdString());
  }
}

void StatusMenuActions::perform(const MenuEntry& entry, const MenuInputs& inputs) {
  auto& registry = *parts_.registry;
  // Looked up for every command, including those that concern no drive; each case that uses it
  // must allow for null.
  const auto item = driveAt(entry.drive, inputs);
  const auto withItem = [&](const char* name, const DriveHook& hook) {
    if (!item) return;
    // An empty hook is passed on as an empty function. Wrapped in the lambda it would look set to
    // runHook(), and calling it would throw instead of being logged. A drive that has gone returns
    // earlier, without a log line.
    runHook(name, hook ? std::function<void()>([hook, item] { hook(item); }) : std::function<void()>());
  };
  switch (entry.command) {
    case MenuCommand::none: break;
    case MenuCommand::quit:
      if (parts_.quit) parts_.quit();
      break;
    case MenuCommand::createDrive: runHook("creating a drive", parts_.hooks.openCreate); break;
    case MenuCommand::addExisting: runHook("adding an existing drive", parts_.hooks.addExisting); break;
    case MenuCommand::openDrive:
      if (item) {
        // A drive without a mount point opens nothing.
        if (auto path = item->mountPointURL()) registry.parts().ui.desktop->openVolume(path->string());
      }
      break;
    case MenuCommand::lockDrive:
      if (item) item->lock();
      break;
    case MenuCommand::unlockDrive:
      if (item) item->unlock(false);
      break;
    case MenuCommand::openDecoy:
      // The mount point as it was when the menu was built.
      if (!inputs.decoyMountPath.empty()) registry.parts().ui.desktop->openVolume(inputs.decoyMountPath);
      break;
    case MenuCommand::lockDecoy: registry.lockDecoy([] {}); break;
    case MenuCommand::recoveryUnlock:
      if (item) item->promptRecoveryUnlock();
      break;
    case MenuCommand::repairDrive:
      if (item) item->repairDrive();
      break;
    case MenuCommand::addKey: withItem("adding a key", parts_.hooks.addKey); break;
    case MenuCommand::removeKey: withItem("removing a key", parts_.hooks.removeKey); break;
    case MenuCommand::createDecoy: withItem("creating a decoy drive", parts_.hooks.createDecoy); break;
    case MenuCommand::changeDecoy: withItem("changing the decoy password", parts_.hooks.changeDecoy); break;
    case MenuCommand::removeDecoy: withItem("removing the decoy drive", parts_.hooks.confirmRemoveDecoy); break;
    case MenuCommand::deleteDrive: withItem("deleting a drive", parts_.hooks.confirmRemove); break;
    case MenuCommand::forgetUnavailable:
      // By the path the menu showed: the list may have changed meanwhile.
      if (entry.drive < inputs.unavailable.size()) registry.forgetUnavailable(inputs.unavailable[entry.drive].path);
      break;
    case MenuCommand::keySupport:
      // Tested here rather than in runHook(), because an unset hook has a page to fall back on.
      if (parts_.hooks.showKeySupport) {
        parts_.hooks.showKeySupport();
      } else {
        registry.parts().ui.desktop->openKeySupportPage();
      }
      break;
    case MenuCommand::setAutoLock: parts_.settings->setInteger(VaultRegistry::idleLockMinutesKey, entry.value); break;
    case MenuCommand::toggleOpenAtLogin: switchLoginItem(); break;
    case MenuCommand::toggleUnlockOnInsert:
      // Stores the opposite of the registry's current answer, not of the check mark the menu
      // showed.
      parts_.settings->setBoolean(VaultRegistry::unlockOnInsertKey, !registry.unlockOnInsert());
      break;
    case MenuCommand::toggleAutoCheck:
      if (parts_.updates) {
        // A setting not yet stored reads as false, so the first toggle turns the check on. Without
        // an update service the entry does nothing.
        parts_.updates->setAutoCheck(!parts_.settings->boolean(UpdateService::autoCheckKey, false));
      }
      break;
    case MenuCommand::downloadUpdate: runHook("downloading the update", parts_.hooks.startUpdateDownload); break;
    case MenuCommand::showUpdate: runHook("showing the downloaded update", parts_.hooks.showDownloadedUpdate); break;
    case MenuCommand::checkForUpdates: runHook("checking for updates", parts_.hooks.checkForUpdates); break;
    case MenuCommand::about: parts_.about(); break;
  }
}

}  // namespace kavri
