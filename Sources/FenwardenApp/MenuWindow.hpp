// A window the status menu keeps: it holds one content widget at a time, at
// the content's fitting size where the screen has room for it (else as much
// as fits, the content scrolling), stays on screen as the content grows, and
// is only hidden when closed. Escape does
// nothing in a half-done wizard; it presses a step's only button when that
// is "Close" or "OK", and closes a window marked `escapeCloses`. The close
// button asks `shouldClose` (when set) and then runs `willClose`.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

namespace kavri {

class FittingScroll;

class MenuWindow : public QDialog {
  Q_OBJECT

 public:
  explicit MenuWindow(const QString& title, QWidget* parent = nullptr);

  // Replaces the content (the old one is deleted once its events are done)
  // and takes its size. A content that is a window of its own (a
  // WizardWindow) becomes a plain child.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // Closes without asking `shouldClose`; `willClose` still runs.
  void closeWithoutAsking();
  // Centres the window on the screen it is on (the primary one at first).
  void centre();

  std::function<bool()> shouldClose;
  std::function<void()> willClose;
  bool escapeCloses = false;

 signals:
  // A new content took the place of the one shown: whatever was asked
  // about the old one no longer holds.
  void contentReplaced();

 public slots:
  void fitToContent();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Ends the questions (alerts made as its children) a content has up.
  static void endQuestionsOf(QWidget* content);

  FittingScroll* scroll_;
  QPointer<QWidget> content_;
  bool quietClose_ = false;
};

}  // namespace kavri
