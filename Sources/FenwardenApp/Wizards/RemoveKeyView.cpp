/*
 * Lists a drive's unlockers other than the recovery phrase and runs the removal of one. redraw
 * loads the header and builds a new step from it through list and row; a click on a row's button
 * goes to confirmRevoke, which asks, calls the revokeKey service and passes its answer to revoked,
 * which stores the error and redraws. Both the question and the service can outlast the window, so
 * what follows them goes through a QPointer.
 */
#include "FenwardenApp/Wizards/RemoveKeyView.hpp"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/KeyErrors.hpp"

namespace kavri {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A locked drive's error is shown in its own words; other errors fall out of the catch and are
// worded by UserFacingMessage. The rethrow leaves the pointer intact, so it can still be passed on
// afterwards.
QString messageOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const DriveLockedError& locked) {
    return qt(locked.what());
  } catch (...) {
  }
  return qt(UserFacingMessage::text(std::move(error)));
}

}  // namespace

RemoveKeyView::RemoveKeyView(VaultLayout layout, std::function<void()> onClose, Services services, QWidget* parent)
    : WizardWindow(title, parent),
      layout_(std::move(layout)),
      onClose_(std::move(onClose)),
      services_(std::move(services)) {
  // Both defaults must be in place before redraw at the end, which already calls loadHeader. A
  // missing revokeKey gets no default and is reported by confirmRevoke when a removal is tried.
  if (!services_.confirm) {
    // The question is this wizard's: it ends with it.
    services_.confirm = [this](const QString& question, const QString& message, const QString& confirmTitle) {
      auto alert = ConfirmDialog::makeConfirmDestructive(question, message, confirmTitle);
      // Passing the dialog's own window flags keeps it a window; setParent with the parent alone
      // would clear them and embed it in this one.
      alert->setParent(this, alert->windowFlags());
      return alert->runModal() == AlertDialog::firstButton;
    };
  }
  if (!services_.loadHeader) {
    services_.loadHeader = [](const VaultLayout& folder) { return HeaderStore::load(folder).header; };
  }
  redraw();
}

QString RemoveKeyView::displayLabel(const Unlocker& key) {
  if (key.label && !key.label->empty()) {
    // Drive creation names the first key "First key"; the list calls it
    // the primary key.
    return *key.label == "First key" ? QStringLiteral("Primary key") : qt(*key.label);
  }
  return qt(key.id);
}

// The day is the local one: 2024-03-01T23:30:00Z reads 2024-03-02 in a zone one hour ahead of UTC.
QString RemoveKeyView::detail(const Unlocker& key) {
  const QString id = qt(key.id);
  if (!key.createdAt) return id;
  // Internet date-time only: full date, time to the second, and a zone.
  static const QRegularExpression strict(
      QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
  const QString text = qt(*key.createdAt);
  // Qt::ISODate also accepts looser forms, such as a bare date, so the shape is checked first. The
  // pattern checks digits only: month 13 passes here and is caught by isValid below.
  if (!strict.match(text).hasMatch()) return id;
  const QDateTime added = QDateTime::fromString(text, Qt::ISODate);
  if (!added.isValid()) return id;
  const QString day = QLocale::c().toString(added.toLocalTime(), QStringLiteral("yyyy-MM-dd"));
  // The day is filled in before the parts are joined, so a "%1" inside the id stays as it is.
  return id + QStringLiteral(u" \u00B7 ") + QStringLiteral("Added %1").arg(day);
}

// A header that can't be loaded replaces the whole list with the failure step. An error from the
// last removal stays in error_ and is shown again by later redraws until the next removal is
// answered.
void RemoveKeyView::redraw() {
  Header header;
  try {
    header = services_.loadHeader(layout_);
  } catch (...) {
    showLoadFailure(messageOf(std::current_exception()));
    return;
  }
  auto* close = kavriPrimaryAction(new QPushButton(QStringLiteral("Close")));
  connect(close, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  showStep(new WizardScaffold(QStringLiteral("key.fill"), QStringLiteral("Remove a key"), std::nullopt, std::nullopt,
                              std::nullopt, list(header), {close}),
           close);
}

void RemoveKeyView::showLoadFailure(const QString& message) {
  auto* ok = kavriPrimaryAction(new QPushButton(QStringLiteral("OK")));
  connect(ok, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  showStep(new WizardScaffold(QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral(u"Couldn\u2019t remove key"),
                              std::nullopt, std::nullopt, std::nullopt, kavriErrorText(message, AppFont::callout()), {ok}),
           ok);
}

// The pointers in keys lead into the caller's header and are used only while the list is built.
// With no keys the row loop never runs, so back() is not reached on an empty vector.
QWidget* RemoveKeyView::list(const Header& header) {
  std::vector<const Unlocker*> keys;
  for (const Unlocker& unlocker : header.unlockers) {
    if (unlocker.type != UnlockerType::recoveryPhrase) keys.push_back(&unlocker);
  }
  // One key that can't be revoked is enough to bring up the note, but an error from the last
  // removal takes its place.
  bool blocked = false;
  for (const Unlocker* key : keys) blocked = blocked || !VaultCrypto::canRevoke(header, key->id);

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("removeKeyList"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kavriBodyText(new QLabel(explanation, content)));

  auto* rows = new QVBoxLayout;
  rows->setSpacing(0);
  for (const Unlocker* key : keys) {
    rows->addWidget(row(*key, header));
    // A divider follows each row but the last, so three keys get two.
    if (key->id != keys.back()->id) {
      auto* divider = new QFrame(content);
      divider->setObjectName(QStringLiteral("divider"));
      divider->setFrameShape(QFrame::HLine);
      divider->setFrameShadow(QFrame::Plain);
      divider->setForegroundRole(QPalette::Mid);
      rows->addWidget(divider);
    }
  }
  column->addLayout(rows);

  if (error_) {
    column->addWidget(kavriErrorText(*error_, AppFont::callout(), content));
  } else if (blocked) {
    column->addWidget(kavriNoteText(new QLabel(blockedNote, content)));
  }
  return content;
}

QWidget* RemoveKeyView::row(const Unlocker& key, const Header& header) {
  auto* widget = new QWidget;
  widget->setObjectName(QStringLiteral("keyRow"));
  auto* line = new QHBoxLayout(widget);
  line->setContentsMargins(0, 8, 0, 8);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // A label comes from the drive's header: shown as written, never as markup.
  auto* first = new QLabel(displayLabel(key), widget);
  first->setTextFormat(Qt::PlainText);
  texts->addWidget(first);
  auto* second = new QLabel(detail(key), widget);
  second->setTextFormat(Qt::PlainText);
  second->setFont(AppFont::note());
  QPalette palette = second->palette();
  palette.setColor(QPalette::WindowText, WizardStyle::secondaryForeground(palette));
  second->setPalette(palette);
  texts->addWidget(second);
  line->addLayout(texts);
  line->addStretch(1);
  if (VaultCrypto::canRevoke(header, key.id)) {
    auto* remove = kavriSecondaryAction(new QPushButton(QStringLiteral("Remove"), widget));
    // The key is captured by value because the header it belongs to is gone once redraw returns,
    // long before a click.
    connect(remove, &QPushButton::clicked, this, [this, key] { confirmRevoke(key); });
    line->addWidget(remove);
  }
  return widget;
}

void RemoveKeyView::confirmRevoke(const Unlocker& key) {
  // The two-argument form of arg fills both places in one pass, so a label containing "%2" is
  // shown as written; chained calls would put the id into it.
  const QString question = QStringLiteral(u"Remove \u201C%1\u201D (%2)?").arg(displayLabel(key), qt(key.id));
  // The list the key was read from may be redrawn, and the window closed,
  // while the question is up.
  const std::string id = key.id;
  QPointer<RemoveKeyView> self(this);
  // The order matters: self is tested after the question returns, and nothing of this object is
  // touched if the window went away meanwhile.
  if (!services_.confirm(question, confirmMessage, QStringLiteral("Remove Key")) || !self) return;
  if (!services_.revokeKey) {
    revoked(std::make_exception_ptr(std::logic_error("remove-key window without a revokeKey service")));
    return;
  }
  // The window may be closed and replaced before the registry answers.
  services_.revokeKey(id, [self](std::exception_ptr error) {
    if (self) self->revoked(std::move(error));
  });
}

// error_ must be settled before redraw, since list reads it. A success clears an earlier failure,
// and revision_ goes up for either outcome.
void RemoveKeyView::revoked(std::exception_ptr error) {
  if (error) {
    error_ = messageOf(std::move(error));
  } else {
    error_.reset();
  }
  ++revision_;
  // The step holding the clicked button is only deleted later, once the
  // click has returned.
  redraw();
}

}  // namespace kavri
