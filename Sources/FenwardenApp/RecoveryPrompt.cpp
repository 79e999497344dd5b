#include "FenwardenApp/RecoveryPrompt.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/SecretText.hpp"

namespace kavri {

namespace {

const QString incorrectWords = QStringLiteral("Some words are incorrect. Please check again.");
const QString tooManyWords =
    QStringLiteral("A recovery phrase has 24 words, and more were entered. Check the words, then try again.");

bool isWordLetter(char16_t c) { return c >= u'a' && c <= u'z'; }

// How many word letters a field holds.
std::size_t letterCount(const QString& text) {
  std::size_t count = 0;
  for (const QChar c : text) count += isWordLetter(RecoveryPrompt::wordLetter(c)) ? 1 : 0;
  return count;
}

// The 24 word fields, the "Show words" switch and the error line. Each word
// is one field whose echo mode the switch flips, so its text and focus stay
// where they are.
class RecoveryForm final : public QWidget {
 public:
  explicit RecoveryForm(RecoveryPrompt::Verify verify) : verify_(std::move(verify)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(AppFont::minimumSize());
    for (int i = 0; i < RecoveryPrompt::wordCount; ++i) {
      const int row = i / 3;
      const int column = (i % 3) * 2;
      auto* number = new QLabel(QStringLiteral("%1.").arg(i + 1), this);
      number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      QPalette palette = number->palette();
      palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
      number->setPalette(palette);
      const int leading = column == 0 ? 0 : 8;
      number->setContentsMargins(leading, 0, 0, 0);
      number->setFixedWidth(26 + leading);
      auto* field = new QLineEdit(this);
      field->setObjectName(QStringLiteral("word%1").arg(i + 1));
      field->setEchoMode(QLineEdit::Password);
      field->setFont(mono);
      field->setFixedWidth(118);
      field->installEventFilter(this);
      connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) { edited(i, text); });
      connect(field, &QLineEdit::textChanged, this, [this, i] { holdShown(i); });
      // Typing grows the text in place up to this size, so Qt leaves no
      // earlier, shorter copies of a word behind in freed memory.
      QString room;
      room.reserve(256);
      field->setText(room);
      fields_.append(field);
      shown_.append(QString());
      grid->addWidget(number, row, column);
      grid->addWidget(field, row, column + 1);
    }
    for (int i = 0; i + 1 < fields_.size(); ++i) QWidget::setTabOrder(fields_[i], fields_[i + 1]);
    stack->addLayout(grid);

    reveal_ = new QCheckBox(QStringLiteral("Show words"), this);
    connect(reveal_, &QCheckBox::toggled, this, [this](bool on) { toggleReveal(on); });
    stack->addWidget(reveal_);

    error_ = new QLabel(QStringLiteral(" "), this);
    error_->setObjectName(QStringLiteral("recoveryError"));
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xFF, 0x3B, 0x30));
    error_->setPalette(red);
    error_->setFont(AppFont::font(AppFont::minimumSize()));
    error_->setWordWrap(true);
    error_->setMaximumWidth(440);
    stack->addWidget(error_);
    adjustSize();
  }

  ~RecoveryForm() override { wipeHeld(); }

  QLineEdit* field(int i) const { return fields_[i]; }

  // The words are a secret: once the dialog has ended, no field keeps them,
  // and a check still under way has nobody left to answer.
  void end() {
    ended_ = true;
    for (auto* field : fields_) SecretText::clearField(field);
    wipeHeld();
  }
  const std::optional<SecureBytes>& result() const { return result_; }

  // The "Unlock" button: the dialog ends only on an accepted phrase.
  void unlock(AlertDialog& alert) {
    if (checking_ || ended_) return;
    // Words past the 24th were left out of the fields: the 24 kept may be
    // the wrong ones, even when they make a valid phrase.
    if (extraWords_) {
      error_->setText(tooManyWords);
      return;
    }
    std::size_t length = 0;
    for (int i = 0; i < fields_.size(); ++i) {
      const std::size_t letters = letterCount(fields_[i]->text());
      if (letters == 0) {
        error_->setText(QStringLiteral("Please enter all 24 words."));
        fields_[i]->setFocus();
        return;
      }
      length += letters + (i > 0 ? 1 : 0);
    }
    SecureBytes phrase(static_cast<std::ptrdiff_t>(length));
    auto out = phrase.mutableBytes().begin();
    for (int i = 0; i < fields_.size(); ++i) {
      if (i > 0) *out++ = ' ';
      for (const QChar c : fields_[i]->text()) {
        const char16_t letter = RecoveryPrompt::wordLetter(c);
        if (isWordLetter(letter)) *out++ = static_cast<std::uint8_t>(letter);
      }
    }
    // The check may wait in a nested event loop: nothing may start a second
    // one or end the dialog meanwhile, and the dialog may be gone after it.
    QPointer<RecoveryForm> self(this);
    QPointer<AlertDialog> dialog(&alert);
    checking_ = true;
    setButtonsEnabled(alert, false);
    const bool accepted = verify_ && verify_(phrase);
    if (!self) return;
    checking_ = false;
    if (dialog) setButtonsEnabled(*dialog, true);
    if (ended_ || !dialog) return;
    if (accepted) {
      result_ = phrase;
      dialog->done(AlertDialog::firstButton);
      return;
    }
    error_->setText(incorrectWords);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backspace) {
      const auto index = fields_.indexOf(static_cast<QLineEdit*>(watched));
      if (index > 0 && fields_[index]->text().isEmpty()) {
        fields_[index - 1]->setFocus();
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  // Typing a space after a word moves on; pasting the phrase anywhere
  // spreads it over that word and the ones after it.
  void edited(int index, const QString& text) {
    // A correction makes the last verdict stale.
    if (error_->text() == incorrectWords || error_->text() == tooManyWords) error_->setText(QStringLiteral(" "));
    extraWords_ = false;
    // Whoever held an earlier spread text has let go of it by now.
    for (auto& earlier : spread_) SecretText::wipe(earlier);
    spread_.clear();
    bool hasSpace = false;
    for (const QChar c : text) hasSpace = hasSpace || c.isSpace();
    if (!hasSpace) return;
    // Shares the field's buffer. The field lets go of it below, but the
    // signal that brought it holds it until this edit has run its course:
    // it is overwritten on the next edit or when the dialog ends.
    QString typed = text;
    const auto runs = RecoveryPrompt::wordRuns(typed);
    int last = index;
    for (std::size_t k = 0; k < runs.size() && index + static_cast<int>(k) < fields_.size(); ++k) {
      const auto [start, length] = runs[k];
      // With room to grow, as every field has.
      QString word;
      word.reserve(256);
      for (qsizetype j = 0; j < length; ++j) word.append(QChar(RecoveryPrompt::wordLetter(typed.at(start + j))));
      last = index + static_cast<int>(k);
      SecretText::replaceField(fields_[last], word);
    }
    spread_.append(typed);
    if (index + static_cast<qsizetype>(runs.size()) > fields_.size()) {
      extraWords_ = true;
      error_->setText(tooManyWords);
    }
    if (!runs.empty() && last + 1 < fields_.size()) fields_[last + 1]->setFocus();
  }

  void toggleReveal(bool on) {
    for (int i = 0; i < fields_.size(); ++i) {
      fields_[i]->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
      holdShown(i);
    }
  }

  // A field shows its words through a copy of its text, which it drops
  // unwiped on every change; holding that copy makes it ours to overwrite.
  void holdShown(int i) {
    QString dropped = fields_[i]->displayText();
    std::swap(dropped, shown_[i]);
    SecretText::wipe(dropped);
  }

  void wipeHeld() {
    for (auto& text : shown_) SecretText::wipe(text);
    for (auto& text : spread_) SecretText::wipe(text);
    spread_.clear();
  }

  static void setButtonsEnabled(AlertDialog& alert, bool enabled) {
    for (auto* button : alert.buttons()) button->setEnabled(enabled);
  }

  RecoveryPrompt::Verify verify_;
  QList<QLineEdit*> fields_;
  QStringList shown_;   // each field's display text, see holdShown()
  QStringList spread_;  // texts spread over the fields, see edited()
  QCheckBox* reveal_;
  QLabel* error_;
  std::optional<SecureBytes> result_;
  bool checking_ = false;
  bool ended_ = false;
  // The last edit brought more words than there were fields left.
  bool extraWords_ = false;
};

}  // namespace

char16_t RecoveryPrompt::wordLetter(QChar c) { return c.toLower().unicode(); }

std::vector<std::pair<qsizetype, qsizetype>> RecoveryPrompt::wordRuns(const QString& text) {
  std::vector<std::pair<qsizetype, qsizetype>> runs;
  qsizetype start = -1;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    const bool letter = i < text.size() && isWordLetter(wordLetter(text[i]));
    if (letter && start < 0) start = i;
    if (!letter && start >= 0) {
      runs.emplace_back(start, i - start);
      start = -1;
    }
  }
  return runs;
}

QStringList RecoveryPrompt::parse(const QString& text) {
  QStringList words;
  for (const auto& [start, length] : wordRuns(text)) {
    QString word;
    for (qsizetype j = 0; j < length; ++j) word.append(QChar(wordLetter(text[start + j])));
    words << word;
  }
  return words;
}

QString RecoveryPrompt::joinedWord(const QString& text) { return parse(text).join(QString()); }

RecoveryPrompt::Dialog RecoveryPrompt::make(Verify verify, bool repair) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(AlertDialog::Style::informational);
  alert->setMessageText(repair ? repairTitle : QStringLiteral("Unlock KAVRI Drive with recovery phrase"));
  alert->setInformativeText(
      (repair ? QStringLiteral("KAVRI unlocks the drive with them, repairs its file system, then mounts it. ")
              : QString()) +
      QStringLiteral(
          "Enter the 24 recovery words you wrote down. You can paste the whole phrase into the first box."));
  alert->addButton(repair ? QStringLiteral("Repair") : QStringLiteral("Unlock"));
  alert->addButton(QStringLiteral("Cancel"));
  ConfirmDialog::darkenDefaultButton(*alert);
  auto* form = new RecoveryForm(std::move(verify));
  form->setObjectName(QStringLiteral("recoveryForm"));
  alert->setAccessoryView(form);
  AlertDialog* raw = alert.get();
  alert->setButtonAction(0, [form, raw] { form->unlock(*raw); });
  QObject::connect(raw, &QDialog::finished, form, [form] { form->end(); });
  alert->setInitialFocus(form->field(0));
  Dialog dialog;
  dialog.alert = std::move(alert);
  dialog.answer = [form](int response) -> std::optional<SecureBytes> {
    if (response != AlertDialog::firstButton) return std::nullopt;
    return form->result();
  };
  return dialog;
}

std::optional<SecureBytes> RecoveryPrompt::request(const QString& /*vaultLabel*/, Verify verify, bool repair) {
  Dialog dialog = make(std::move(verify), repair);
  const int response = dialog.alert->runModal();
  return dialog.answer(response);
}

}  // namespace kavri
