/*
 * Builds alerts in a common look and runs them or shows them. The make functions set the texts and
 * add the buttons before they colour the first button, because the colouring works on the buttons
 * present at that moment. They return an alert the caller owns: confirmDestructive() and error()
 * run it and destroy it on return, while showPlainNotice() gives it up to Qt, which deletes it on
 * close. makeRichAlert() adds a column of styled rows from richText().
 */
#include "FenwardenApp/ConfirmDialog.hpp"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"

namespace kavri::ConfirmDialog {

std::unique_ptr<AlertDialog> makeConfirmDestructive(const QString& title, const QString& message,
                                                    const QString& confirmTitle) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(AlertDialog::Style::critical);
  alert->setMessageText(title);
  alert->setInformativeText(message);
  // The confirm button must be added first: confirmDestructive() compares the result with
  // firstButton, and the first button is also the one that gets the accent.
  alert->addButton(confirmTitle);
  alert->addButton(QStringLiteral("Cancel"));
  darkenDefaultButton(*alert);
  return alert;
}

bool confirmDestructive(const QString& title, const QString& message, const QString& confirmTitle) {
  auto alert = makeConfirmDestructive(title, message, confirmTitle);
  return alert->runModal() == AlertDialog::firstButton;
}

std::unique_ptr<AlertDialog> makeError(const QString& title, const QString& message) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(AlertDialog::Style::critical);
  alert->setMessageText(title);
  alert->setInformativeText(message);
  QPushButton* ok = alert->addButton(QStringLiteral("OK"));
  // The only way out, so Escape answers it too.
  alert->setEscapeButton(ok);
  darkenDefaultButton(*alert);
  return alert;
}

std::unique_ptr<AlertDialog> makePlainAlert(const QString& message, const QString& informative) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(AlertDialog::Style::informational);
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  alert->addButton(QStringLiteral("OK"));
  darkenDefaultButton(*alert);
  return alert;
}

AlertDialog* showPlainNotice(const QString& message, const QString& informative) {
  // From here the window belongs to itself and is deleted when it closes, so the returned pointer
  // must not be used after that.
  auto* window = makePlainAlert(message, informative).release();
  window->informativeLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
  window->setModal(false);
  window->setWindowModality(Qt::NonModal);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  window->raise();
  return window;
}

void error(const QString& title, const QString& message) { makeError(title, message)->runModal(); }

void darkenDefaultButton(AlertDialog& alert) {
  if (alert.buttons().isEmpty()) return;
  QPushButton* button = alert.buttons().first();
  // Changes a copy of the button's own palette, so its other colour roles stay as they were.
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, BrandAppearance::onAccent());
  palette.setColor(QPalette::Button, BrandAppearance::accent());
  button->setPalette(palette);
}

// Returns a container without a parent, so the caller must place it or delete it; the layout and
// the labels belong to the container. The side margins come on top of the label width: 300 px
// labels make it 324 px wide.
QWidget* richText(const std::vector<Row>& rows, int width) {
  auto* container = new QWidget();
  auto* stack = new QVBoxLayout(container);
  stack->setContentsMargins(12, 4, 12, 6);
  stack->setSpacing(0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [style, text] = rows[i];
    auto* label = new QLabel(text, container);
    label->setWordWrap(true);
    // Row text is shown literally, so "<" or "&" in a name is not read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setFixedWidth(width);
    switch (style) {
      case Style::body:
        label->setFont(AppFont::font(14));
        break;
      case Style::note: {
        label->setFont(AppFont::font(AppFont::alertNoteSize()));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
        break;
      }
      // Heading and bold look alike and differ only in the gap below them when a body row follows.
      case Style::heading:
      case Style::bold:
        label->setFont(AppFont::font(14, QFont::Bold));
        break;
    }
    label->setProperty("kavriRowStyle", static_cast<int>(style));
    stack->addWidget(label);
    // No gap follows the last row. Heading, body, note gives 2 px after the heading, 10 px after
    // the body and nothing after the note.
    if (i + 1 < rows.size()) {
      const bool tight = style == Style::heading && rows[i + 1].first == Style::body;
      stack->addSpacing(tight ? 2 : 10);
    }
  }
  container->adjustSize();
  return container;
}

void enlargeTitle(AlertDialog& alert) {
  QLabel* title = alert.messageLabel();
  // Leaves the alert alone when it has no title label or when the label shows something other than
  // the message text.
  if (!title || title->text() != alert.messageText()) return;
  title->setFont(AppFont::font(16, QFont::Bold));
  // The larger font needs more room, so the window is sized again.
  alert.adjustSize();
}

std::unique_ptr<AlertDialog> makeRichAlert(const QString& message, AlertDialog::Style style,
                                           const std::vector<Row>& rows, int width,
                                           const std::vector<QString>& buttons) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setMessageText(message);
  alert->setInformativeText(QString());
  alert->setStyle(style);
  alert->setAccessoryView(richText(rows, width));
  for (const auto& title : buttons) alert->addButton(title);
  // With a single button no Escape button is chosen here.
  if (alert->buttons().size() >= 2) alert->setEscapeButton(alert->buttons()[1]);
  darkenDefaultButton(*alert);
  // Comes after the message text is set, since enlargeTitle() compares the label with it.
  enlargeTitle(*alert);
  return alert;
}

// Parsed once, on first use. Strict mode turns a malformed build setting into an invalid URL
// instead of repairing it.
QUrl keySupportURL() {
  static const QUrl url(QStringLiteral(KAVRI_KEY_SUPPORT_URL), QUrl::StrictMode);
  return url;
}

}  // namespace kavri::ConfirmDialog
