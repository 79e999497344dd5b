/*
 * Asks whether to close the programs holding a drive, and delivers the reply through a callback. A
 * registry keyed by vault ID ties the steps together: ask() registers the dialog and queues its
 * showing, and both the queued step and the finish handler check the registry to learn whether the
 * dialog is still the current one. The callback sits in a shared holder, so dismiss() can empty it
 * and a later finish has nothing to call. The registry has no lock and belongs to the GUI thread.
 */
#include "FenwardenApp/LockQuestion.hpp"

#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <map>
#include <memory>

#include "FenwardenApp/AlertDialog.hpp"

namespace kavri {

namespace {

// One registered question. The pointer turns null by itself when the dialog is deleted, so an
// entry left behind does not block a new question.
struct Open {
  QPointer<AlertDialog> dialog;
  // Emptied when dismissed: a dialog closed from outside answers nothing.
  std::shared_ptr<std::function<void(bool)>> answer;
};

QHash<QString, Open>& presenting() {
  static QHash<QString, Open> questions;
  return questions;
}

}  // namespace

AlertDialog* LockQuestion::questionFor(const QString& vaultID) { return presenting().value(vaultID).dialog.data(); }

// Example: holders bash, vim, bash give "bash (2)" and then "vim", each on its own bulleted line.
QString LockQuestion::programList(const std::vector<VolumeHolder>& holders) {
  if (holders.empty()) return QStringLiteral("\u2022 a program KAVRI can\u2019t name");
  // In the order found, each name once.
  std::vector<std::pair<std::string, int>> counted;
  for (const auto& holder : holders) {
    auto same = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == holder.command; });
    if (same == counted.end()) {
      counted.emplace_back(holder.command, 1);
    } else {
      ++same->second;
    }
  }
  QStringList lines;
  for (const auto& [name, count] : counted) {
    const QString shown = QString::fromStdString(name);
    lines << (count > 1 ? QStringLiteral("\u2022 %1 (%2)").arg(shown).arg(count) : QStringLiteral("\u2022 %1").arg(shown));
  }
  return lines.join(QLatin1Char('\n'));
}

AlertDialog* LockQuestion::make(const QString& label, const std::vector<VolumeHolder>& holders) {
  auto* alert = new AlertDialog();
  // Closing must not delete the dialog: ask() does that with deleteLater once the finish handler
  // has run, and a direct caller of make() has to do it itself.
  alert->setAttribute(Qt::WA_DeleteOnClose, false);
  alert->setStyle(AlertDialog::Style::warning);
  alert->setMessageText(QStringLiteral("\u201C%1\u201D is in use").arg(label));
  alert->setInformativeText(
      QStringLiteral("These programs are using files on the drive:\n%1\n\nTo lock it now, KAVRI closes them; any "
                     "unsaved work in them will be lost. Or keep the drive unlocked and close them yourself.")
          .arg(programList(holders)));
  // Must stay the first button added: ask() attaches its action to index 0 and compares the result
  // with firstButton.
  QPushButton* close = alert->addButton(QString::fromUtf8(closeAndLockTitle));
  QPushButton* keep = alert->addButton(QString::fromUtf8(keepUnlockedTitle));
  alert->setEscapeButton(keep);
  // Return must not close the user's programs: the safe answer is the default.
  close->setDefault(false);
  // Buttons in a QDialog are auto-default unless told otherwise, and would take over Return as
  // soon as they had the focus.
  close->setAutoDefault(false);
  keep->setDefault(true);
  keep->setAutoDefault(true);
  alert->setInitialFocus(keep);
  return alert;
}

void LockQuestion::ask(const QString& vaultID, const QString& label, const std::vector<VolumeHolder>& holders,
                       std::function<void(bool)> answer) {
  // While a question is up, a second call is dropped and its answer is never run.
  if (presenting().value(vaultID).dialog) return;
  AlertDialog* alert = make(label, holders);
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
  presenting().insert(vaultID, Open{alert, shared});

  QPointer<AlertDialog> guard(alert);
  // Programs are closed on the press of that button alone: a window that
  // ends any other way (its close button, Escape, another program
  // destroying it) keeps the drive unlocked.
  auto pressed = std::make_shared<bool>(false);
  alert->setButtonAction(0, [guard, pressed] {
    *pressed = true;
    if (guard) guard->done(AlertDialog::firstButton);
  });
  QObject::connect(alert, &QDialog::finished, alert, [vaultID, guard, shared, pressed](int result) {
    // After a dismiss() and a new ask() the entry belongs to a newer dialog, which this one must
    // not unregister.
    if (presenting().value(vaultID).dialog == guard) presenting().remove(vaultID);
    if (guard) guard->deleteLater();
    // The callback is moved out before it is called, so it cannot run twice. The entry is already
    // gone by then, so the callback may ask about the same drive again.
    auto reply = std::exchange(*shared, {});
    if (reply) reply(*pressed && result == AlertDialog::firstButton);
  });
  QTimer::singleShot(0, alert, [vaultID, guard] {
    // Dismissed before it could be shown: show nothing.
    if (!guard || presenting().value(vaultID).dialog != guard) {
      if (guard) guard->deleteLater();
      return;
    }
    guard->openModal();
  });
}

void LockQuestion::dismiss(const QString& vaultID) {
  // Taking the entry out first makes a showing still queued find nothing and give up. An unknown
  // ID yields an empty entry, and the call does nothing.
  Open open = presenting().take(vaultID);
  if (open.answer) *open.answer = {};
  if (!open.dialog) return;
  if (open.dialog->isVisible()) {
    open.dialog->abort();
  } else {
    // Never shown, so no finish handler will come to delete it.
    open.dialog->deleteLater();
  }
}

void LockQuestion::resetForTesting() {
  for (auto& open : presenting()) {
    if (open.answer) *open.answer = {};
    if (open.dialog) open.dialog->deleteLater();
  }
  presenting().clear();
}

}  // namespace kavri
