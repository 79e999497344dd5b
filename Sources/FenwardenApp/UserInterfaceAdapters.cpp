/*
 * Connects the registry's ports to the Qt dialogs, notifications and desktop helpers. Most methods
 * convert their texts and enumerators and pass the call straight on. Two do more: QtRecoveryPrompt
 * waits in a local event loop to turn a callback answer into a return value, and QtAlerts builds a
 * dialog from a request and maps its result back to a button index. makeQtUserInterface() bundles
 * one adapter of each kind for the registry.
 */
#include "FenwardenApp/UserInterfaceAdapters.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/FinderOpen.hpp"
#include "FenwardenApp/LockQuestion.hpp"
#include "FenwardenApp/LockStuckAlert.hpp"
#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenApp/RecoveryPrompt.hpp"
#include "FenwardenApp/WebPage.hpp"

namespace kavri {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Any value other than create and repair ends up as unlock.
PINPrompt::Purpose purposeOf(PINPurpose purpose) {
  switch (purpose) {
    case PINPurpose::create: return PINPrompt::Purpose::create;
    case PINPurpose::repair: return PINPrompt::Purpose::repair;
    case PINPurpose::unlock: break;
  }
  return PINPrompt::Purpose::unlock;
}

ConfirmDialog::Style styleOf(AlertRow::Style style) {
  switch (style) {
    case AlertRow::Style::heading: return ConfirmDialog::Style::heading;
    case AlertRow::Style::body: return ConfirmDialog::Style::body;
    case AlertRow::Style::note: return ConfirmDialog::Style::note;
    case AlertRow::Style::bold: return ConfirmDialog::Style::bold;
  }
  // A value outside the enumerators is drawn as body text.
  return ConfirmDialog::Style::body;
}

}  // namespace

// --- PIN ---------------------------------------------------------------------

std::optional<SecureBytes> QtPINPrompt::request(const std::string& vaultLabel, PINPurpose purpose) {
  return PINPrompt::request(q(vaultLabel), purposeOf(purpose));
}

void QtPINPrompt::promptOnMain(const std::string& vaultLabel, PINPurpose purpose,
                               std::function<void(std::optional<SecureBytes>)> answer) {
  // The prompt returns its result directly, so the callback runs before this method does return.
  // It receives the optional as it came, empty or not.
  auto pin = PINPrompt::promptOnMain(q(vaultLabel), false, purposeOf(purpose));
  if (answer) answer(std::move(pin));
}

void QtPINPrompt::showWaitingForInsert(const std::string& vaultLabel, PINPurpose purpose,
                                       std::function<void()> onCancel, std::function<void()> onUseRecovery) {
  PINPrompt::showWaitingForInsert(q(vaultLabel), std::move(onCancel), std::move(onUseRecovery), purposeOf(purpose));
}

void QtPINPrompt::showWaitingForTouch(const std::string& vaultLabel, PINPurpose purpose) {
  PINPrompt::showWaitingForTouch(q(vaultLabel), purposeOf(purpose));
}

void QtPINPrompt::dismiss() { PINPrompt::dismiss(); }

bool QtPINPrompt::isPresenting() const { return PINPrompt::isPresenting(); }

// --- Recovery phrase -----------------------------------------------------------

bool QtRecoveryPrompt::verifyNow(const Verify& verify, const SecureBytes& phrase) {
  // With nothing to check against, the phrase counts as wrong.
  if (!verify) return false;
  // Shared with the reply, which may outlive this frame if the registry
  // answers after all (it answers once; a late answer lands nowhere).
  struct Wait {
    std::optional<bool> verdict;
    QPointer<QEventLoop> loop;
  };
  auto wait = std::make_shared<Wait>();
  verify(phrase, [wait](bool ok) {
    wait->verdict = ok;
    if (wait->loop) wait->loop->quit();
  });
  // The verifier may have answered already, inside the call above. There was no loop to quit then,
  // so starting one now would wait for an answer that has already come.
  if (!wait->verdict) {
    QEventLoop loop;
    // Published before the loop runs, so that the reply can find it and end it.
    wait->loop = &loop;
    const ModalRuns::Scope run;
    loop.exec();
    // The loop lives on this stack frame; a later reply must find no pointer to it.
    wait->loop = nullptr;
  }
  // A loop ended by something else, such as the application quitting, leaves no verdict, and that
  // counts as a refusal.
  return wait->verdict.value_or(false);
}

void QtRecoveryPrompt::request(const std::string& vaultLabel, PINPurpose purpose, Verify verify,
                               std::function<void(std::optional<SecureBytes>)> answer) {
  // The dialog gets a plain yes-or-no check, each call of which blocks in verifyNow() until the
  // registry replies. The last argument is true only for a repair.
  auto phrase = RecoveryPrompt::request(
      q(vaultLabel), [verify](const SecureBytes& p) { return verifyNow(verify, p); }, purpose == PINPurpose::repair);
  if (answer) answer(std::move(phrase));
}

// --- Notifications ---------------------------------------------------------------

void QtNotifier::post(const VaultNotice& notice, const std::string& vaultLabel) {
  AppNotifier::post(notice, q(vaultLabel));
}

// --- Alerts ------------------------------------------------------------------------

std::unique_ptr<AlertDialog> QtAlerts::make(const AlertRequest& request) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(request.warning ? AlertDialog::Style::warning : AlertDialog::Style::informational);
  alert->setMessageText(q(request.title));
  if (!request.message.empty()) alert->setInformativeText(q(request.message));
  // Rows are optional and appear in request order, in a view below the message; without them no
  // accessory view is set.
  if (!request.rows.empty()) {
    std::vector<ConfirmDialog::Row> rows;
    for (const auto& row : request.rows) rows.emplace_back(styleOf(row.style), q(row.text));
    alert->setAccessoryView(ConfirmDialog::richText(rows, request.rowsWidth));
  }
  for (const auto& title : request.buttons) alert->addButton(q(title));
  // Only the button the request names answers Escape, whatever its title.
  QPushButton* escape = nullptr;
  // An index past the end is ignored: 2 with two buttons leaves the pointer null, as if no button
  // had been named.
  if (request.escapeButton && *request.escapeButton < request.buttons.size()) {
    escape = alert->buttons()[static_cast<qsizetype>(*request.escapeButton)];
  }
  // Called with null as well, so that a request naming no button leaves none for Escape.
  alert->setEscapeButton(escape);
  ConfirmDialog::darkenDefaultButton(*alert);
  if (request.largeTitle) ConfirmDialog::enlargeTitle(*alert);
  return alert;
}

// With three buttons, firstButton + 1 gives 1. A code below firstButton gives the Escape index if
// there is a valid one, else 3 - 1 = 2. An empty button list gives 0, which then names no button.
std::size_t QtAlerts::buttonIndex(int response, const AlertRequest& request) {
  const auto count = request.buttons.size();
  const int index = response - AlertDialog::firstButton;
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
  if (index >= 0 && static_cast<std::size_t>(index) < count) return static_cast<std::size_t>(index);
  if (request.escapeButton && *request.escapeButton < count) return *request.escapeButton;
  return count == 0 ? 0 : count - 1;
}

// Blocks until the alert ends, then calls back before returning. The request is held by value, so
// its button list is still there to interpret the code.
void QtAlerts::present(AlertRequest request, std::function<void(std::size_t button)> answered) {
  auto alert = make(request);
  const int response = alert->runModal();
  // The dialog is destroyed before the callback runs, so whatever the callback opens does not
  // share the screen with it.
  alert.reset();
  if (answered) answered(buttonIndex(response, request));
}

// --- Stuck lock --------------------------------------------------------------------

void QtLockStuckAlert::present(const std::string& vaultID, const std::string& label, const std::string& mountPath,
                               const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry) {
  LockStuckAlert::present(q(vaultID), q(label), q(mountPath), holders, std::move(onQuitAndRetry));
}

void QtLockStuckAlert::dismiss(const std::string& vaultID) { LockStuckAlert::dismiss(q(vaultID)); }

void QtLockStuckAlert::ask(const std::string& vaultID, const std::string& label,
                           const std::vector<VolumeHolder>& holders, std::function<void(bool)> answer) {
  LockQuestion::ask(q(vaultID), q(label), holders, std::move(answer));
}

// The question and the stuck-lock alert are separate windows, each closed by its own method with
// the vault's ID.
void QtLockStuckAlert::dismissQuestion(const std::string& vaultID) { LockQuestion::dismiss(q(vaultID)); }

// --- Desktop -------------------------------------------------------------------------

void QtDesktop::openVolume(const std::string& path) { FinderOpen::openVolume(q(path)); }

void QtDesktop::openKeySupportPage() {
  WebPage::open(ConfirmDialog::keySupportURL(), QStringLiteral("KAVRI Key Support page"));
}

// Hidden top-level widgets are passed over, so raising the application does not bring back a
// window that was closed or not yet shown.
void QtDesktop::activate() {
  for (auto* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) bringToFront(window);
  }
}

// Each call makes new adapters. They have no fields of their own, so two bundles still drive the
// same underlying dialogs and services.
UserInterface makeQtUserInterface() {
  UserInterface ui;
  ui.pin = std::make_shared<QtPINPrompt>();
  ui.recovery = std::make_shared<QtRecoveryPrompt>();
  ui.notifier = std::make_shared<QtNotifier>();
  ui.alerts = std::make_shared<QtAlerts>();
  ui.lockStuck = std::make_shared<QtLockStuckAlert>();
  ui.desktop = std::make_shared<QtDesktop>();
  return ui;
}

}  // namespace kavri
