// What a step shows while the system works: a busy indicator over a short
// centred text, and no buttons.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace kavri {

class WizardSpinner : public QWidget {
  Q_OBJECT

 public:
  explicit WizardSpinner(const QString& text, QWidget* parent = nullptr);

  QString text() const;
  QProgressBar* indicator() const noexcept { return indicator_; }
  QLabel* label() const noexcept { return label_; }

 private:
  QProgressBar* indicator_;
  QLabel* label_;
};

}  // namespace kavri
