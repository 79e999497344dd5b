/*
 * Turns the update service's phase and answers into alerts and file manager windows. A check leads
 * to checkEnded(), which may offer a download; a finished download is announced and then revealed,
 * and a later request for it goes through showDownloadedUpdate(). Everything shown passes through
 * the two ports, which the constructor fills with defaults when they are empty. Callbacks given to
 * the service hold only weak references, so an answer that arrives after the object has gone is
 * dropped.
 */
#include "FenwardenApp/UpdateDialogs.hpp"

#include <system_error>

#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/FinderOpen.hpp"
#include "UpdateKit/UpdateService.hpp"

namespace kavri {

namespace {

constexpr int rowWidth = 300;

// Turns the dialog's code into a button index: firstButton becomes 0, firstButton + 1 becomes 1,
// and a code below firstButton becomes -1.
int runAlert(const UpdateDialogs::Alert& alert) {
  const int code = UpdateDialogs::makeAlert(alert)->runModal();
  return code >= AlertDialog::firstButton ? code - AlertDialog::firstButton : -1;
}

UpdateDialogs::Alert plain(const QString& message, const QString& informative,
                           QStringList buttons = {QStringLiteral("OK")}) {
  return {UpdateDialogs::AlertKind::plain, message, informative, std::move(buttons)};
}

QString downloadFailureText(DownloadFailure failure) {
  switch (failure) {
    case DownloadFailure::network: return QStringLiteral("Check your internet connection and try again.");
    case DownloadFailure::verification:
      return QStringLiteral(
          "The downloaded file didn’t pass KAVRI’s security check, so it was deleted. Try again later.");
    case DownloadFailure::disk:
      return QStringLiteral(
          "KAVRI couldn’t save the file to your Downloads folder. Make sure KAVRI is allowed to access it and "
          "there’s enough free space, then try again.");
  }
  // Reached only by a value outside the enumerators; the alert then has no explanatory text.
  return {};
}

}  // namespace

// The constructor is private, which rules out make_shared. Creation has to end in a shared_ptr,
// because hookInto() and the service callbacks rely on shared_from_this() and weak_from_this().
std::shared_ptr<UpdateDialogs> UpdateDialogs::create(std::shared_ptr<UpdateService> service, Ports ports) {
  return std::shared_ptr<UpdateDialogs>(new UpdateDialogs(std::move(service), std::move(ports)));
}

UpdateDialogs::UpdateDialogs(std::shared_ptr<UpdateService> service, Ports ports)
    : service_(std::move(service)), ports_(std::move(ports)) {
  // Each port is defaulted separately, so a caller may replace just one. After this neither is
  // empty, and the other methods call them without testing.
  if (!ports_.present) ports_.present = runAlert;
  if (!ports_.reveal) ports_.reveal = revealInFileManager;
}

void UpdateDialogs::hookInto(StatusMenuActions::Hooks& hooks) {
  // The hooks hold strong references: this object lives at least as long as any of the three
  // remains installed.
  auto self = shared_from_this();
  hooks.checkForUpdates = [self] { self->checkForUpdatesNow(); };
  hooks.startUpdateDownload = [self] { self->startUpdateDownload(); };
  hooks.showDownloadedUpdate = [self] { self->showDownloadedUpdate(); };
}

QString UpdateDialogs::currentText() const {
  const auto& current = service_->current();
  return current ? QString::fromStdString(current->description()) : QStringLiteral("?");
}

// Empty while the service knows of no release.
QString UpdateDialogs::latestText() const {
  const auto& latest = service_->latest().get();
  return latest ? QString::fromStdString(latest->version.description()) : QString();
}

// Only the phases none and available start a check. With a file ready or a download running, the
// user gets that state instead.
void UpdateDialogs::checkForUpdatesNow() {
  switch (service_->phase().get()) {
    case UpdatePhase::ready: showDownloadedUpdate(); return;
    case UpdatePhase::downloading:
      ports_.present(plain(QStringLiteral("Downloading update"),
                           QStringLiteral("The update is already downloading. You can follow its progress in the "
                                          "KAVRI menu.")));
      return;
    case UpdatePhase::none:
    case UpdatePhase::available: break;
  }
  // Taken before the check starts, so the answer names the version that was running when the user
  // asked.
  const QString current = currentText();
  std::weak_ptr<UpdateDialogs> weak = weak_from_this();
  service_->check([weak, current](CheckOutcome outcome) {
    if (auto self = weak.lock()) self->checkEnded(outcome, current);
  });
}

void UpdateDialogs::checkEnded(CheckOutcome outcome, const QString& current) {
  switch (outcome) {
    case CheckOutcome::upToDate:
      // The no-break spaces keep the product name and its number from being split across lines.
      ports_.present({AlertKind::upToDate, QStringLiteral("KAVRI is up to date"),
                      QStringLiteral("You’re using the latest version,\u00A0KAVRI\u00A0%1.").arg(current),
                      {QStringLiteral("OK")}});
      return;
    case CheckOutcome::available: {
      // The phase may have moved on while the check ran.
      const auto phase = service_->phase().get();
      if (phase == UpdatePhase::ready) {
        showDownloadedUpdate();
      } else if (phase == UpdatePhase::available) {
        // The answer is an index into this button list, so Download has to stay first. Remind Me
        // Later gives 1 and an alert ended without a button gives -1; both leave the update as it
        // is. In any phase other than ready or available, no alert is shown.
        const int answer = ports_.present(plain(
            QStringLiteral("A new version of KAVRI is available"),
            QStringLiteral("KAVRI %1 is now available — you have %2. Would you like to download it now?")
                .arg(latestText(), current),
            {QStringLiteral("Download"), QStringLiteral("Remind Me Later")}));
        if (answer == 0) startUpdateDownload();
      }
      return;
    }
    case CheckOutcome::networkError:
      ports_.present(plain(QStringLiteral("Couldn’t check for updates"),
                           QStringLiteral("Check your internet connection and try again.")));
      return;
    case CheckOutcome::unverified:
      ports_.present(plain(QStringLiteral("Couldn’t check for updates"),
                           QStringLiteral("KAVRI couldn’t verify the update information. Try again later.")));
      return;
    case CheckOutcome::notSetUp:
      ports_.present(plain(QStringLiteral("Couldn’t check for updates"),
                           QStringLiteral("Updates aren’t set up in this build of KAVRI.")));
      return;
  }
}

void UpdateDialogs::startUpdateDownload() {
  // The release as offered now; the service may learn of a newer one meanwhile.
  const QString version = latestText();
  // A download still running does not keep this object alive; if it has gone by the end, neither
  // the alert nor the file is shown.
  std::weak_ptr<UpdateDialogs> weak = weak_from_this();
  service_->download([weak, version](std::optional<DownloadFailure> failure) {
    auto self = weak.lock();
    if (!self) return;
    if (failure) {
      self->ports_.present({AlertKind::error, QStringLiteral("Couldn’t download the update"),
                            downloadFailureText(*failure), {QStringLiteral("OK")}});
      return;
    }
    // None also answers a cancelled download: only a finished one is told.
    const auto file = self->service_->downloadedFile().get();
    if (self->service_->phase().get() != UpdatePhase::ready || !file) return;
    self->ports_.present(plain(QStringLiteral("Update downloaded"),
                               QStringLiteral("KAVRI %1 was saved to your Downloads folder. Before you install it, "
                                              "lock your KAVRI Drive and quit KAVRI.")
                                   .arg(version)));
    // Comes after the alert has returned, so with the default port the file manager opens once the
    // user has closed it. The path is a local copy, unaffected by what the service does while the
    // alert runs.
    self->ports_.reveal(*file);
  });
}

// Does nothing when no downloaded file is recorded. A recorded file that is missing from the disk
// has its record dropped before a new download begins.
void UpdateDialogs::showDownloadedUpdate() {
  const auto file = service_->downloadedFile().get();
  if (!file) return;
  std::error_code error;
  // This overload reports trouble through the error code instead of throwing. A path that cannot
  // be examined gives false, and so is handled like a missing file.
  if (std::filesystem::exists(*file, error)) {
    ports_.reveal(*file);
    return;
  }
  // Moved or deleted: fetch it again without asking.
  service_->forgetDownload();
  startUpdateDownload();
}

std::unique_ptr<AlertDialog> UpdateDialogs::makeAlert(const Alert& alert) {
  // The error alert brings its own button; the list in the alert is not used for this kind.
  if (alert.kind == AlertKind::error) return ConfirmDialog::makeError(alert.message, alert.informative);
  auto dialog = std::make_unique<AlertDialog>();
  dialog->setStyle(AlertDialog::Style::informational);
  dialog->setMessageText(alert.message);
  if (alert.kind == AlertKind::upToDate) {
    // The text goes into a row of its own below, so the usual place for it is cleared to avoid
    // showing it twice.
    dialog->setInformativeText(QString());
    dialog->setAccessoryView(ConfirmDialog::richText({{ConfirmDialog::Style::body, alert.informative}}, rowWidth));
  } else {
    dialog->setInformativeText(alert.informative);
  }
  // The order of adding matters: runAlert() hands the position back as the answer.
  for (const auto& title : alert.buttons) dialog->addButton(title);
  // Nothing to decide in the up-to-date alert, so Escape may end it.
  if (alert.kind == AlertKind::upToDate && !dialog->buttons().isEmpty()) {
    // Has to follow the loop above, since the button must exist before it can be named.
    dialog->setEscapeButton(dialog->buttons().first());
  }
  ConfirmDialog::darkenDefaultButton(*dialog);
  if (alert.kind == AlertKind::upToDate) ConfirmDialog::enlargeTitle(*dialog);
  return dialog;
}

// Passes both the file and its folder: for /tmp/d/a.bin the fallback is /tmp/d.
void UpdateDialogs::revealInFileManager(const std::filesystem::path& file) {
  // Without a file manager on the bus, the folder opens instead.
  FinderOpen::revealItem(QString::fromStdString(file.string()),
                         QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

}  // namespace kavri
