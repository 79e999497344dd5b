#include "FenwardenApp/RecoveryPrompt.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"

namespace kavri {

namespace {

bool isWordLetter(QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); }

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
      fields_.append(field);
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

  QLineEdit* field(int i) const { return fields_[i]; }

  // The words are a secret: once the dialog has ended, no field keeps them.
  void clearAll() {
    for (auto* field : fields_) field->clear();
  }
  const std::optional<QStringList>& result() const { return result_; }

  // The "Unlock" button: the dialog ends only on an accepted phrase.
  void unlock(AlertDialog& alert) {
    QStringList words;
    for (int i = 0; i < fields_.size(); ++i) {
      const QString word = RecoveryPrompt::joinedWord(fields_[i]->text());
      if (word.isEmpty()) {
        error_->setText(QStringLiteral("Please enter all 24 words."));
        fields_[i]->setFocus();
        return;
      }
      words << word;
    }
    if (verify_ && verify_(words)) {
      result_ = words;
      alert.done(AlertDialog::firstButton);
      return;
    }
    error_->setText(QStringLiteral("Some words are incorrect. Please check again."));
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
    bool hasSpace = false;
    for (const QChar c : text) hasSpace = hasSpace || c.isSpace();
    if (!hasSpace) return;
    const QStringList words = RecoveryPrompt::parse(text);
    if (words.isEmpty()) return;
    int last = index;
    for (int k = 0; k < words.size() && index + k < fields_.size(); ++k) {
      fields_[index + k]->setText(words[k]);
      last = index + k;
    }
    if (last + 1 < fields_.size()) fields_[last + 1]->setFocus();
  }

  void toggleReveal(bool on) {
    for (auto* field : fields_) field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  }

  RecoveryPrompt::Verify verify_;
  QList<QLineEdit*> fields_;
  QCheckBox* reveal_;
  QLabel* error_;
  std::optional<QStringList> result_;
};

}  // namespace

QStringList RecoveryPrompt::parse(const QString& text) {
  QStringList words;
  QString current;
  for (const QChar c : text.toLower()) {
    if (isWordLetter(c)) {
      current.append(c);
    } else if (!current.isEmpty()) {
      words << current;
      current.clear();
    }
  }
  if (!current.isEmpty()) words << current;
  return words;
}

QString RecoveryPrompt::joinedWord(const QString& text) { return parse(text).join(QString()); }

RecoveryPrompt::Dialog RecoveryPrompt::make(Verify verify) {
  auto alert = std::make_unique<AlertDialog>();
  alert->setStyle(AlertDialog::Style::informational);
  alert->setMessageText(QStringLiteral("Unlock KAVRI Drive with recovery phrase"));
  alert->setInformativeText(QStringLiteral(
      "Enter the 24 recovery words you wrote down. You can paste the whole phrase into the first box."));
  alert->addButton(QStringLiteral("Unlock"));
  alert->addButton(QStringLiteral("Cancel"));
  ConfirmDialog::darkenDefaultButton(*alert);
  auto* form = new RecoveryForm(std::move(verify));
  form->setObjectName(QStringLiteral("recoveryForm"));
  alert->setAccessoryView(form);
  AlertDialog* raw = alert.get();
  alert->setButtonAction(0, [form, raw] { form->unlock(*raw); });
  QObject::connect(raw, &QDialog::finished, form, [form] { form->clearAll(); });
  alert->setInitialFocus(form->field(0));
  Dialog dialog;
  dialog.alert = std::move(alert);
  dialog.answer = [form](int response) -> std::optional<QStringList> {
    if (response != AlertDialog::firstButton) return std::nullopt;
    return form->result();
  };
  return dialog;
}

std::optional<QStringList> RecoveryPrompt::request(const QString& /*vaultLabel*/, Verify verify) {
  Dialog dialog = make(std::move(verify));
  const int response = dialog.alert->runModal();
  return dialog.answer(response);
}

}  // namespace kavri
