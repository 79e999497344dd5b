// The step indicator above a wizard step's header: one short capsule per
// step, the current one long, the steps up to it in the accent.
#pragma once

#include <QWidget>

#include <vector>

namespace kavri {

class StepDots : public QWidget {
  Q_OBJECT

 public:
  static constexpr int dotHeight = 5;
  static constexpr int spacing = 6;
  static constexpr int dotWidth = 7;
  static constexpr int currentWidth = 22;

  struct Dot {
    int x;
    int width;
    bool done;  // at most `current`: drawn in the accent
  };
  // Where the dots of step `current` of `total` sit, leading edge first.
  static std::vector<Dot> layout(int current, int total);

  StepDots(int current, int total, QWidget* parent = nullptr);

  int current() const noexcept { return current_; }
  int total() const noexcept { return total_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int current_;
  int total_;
};

}  // namespace kavri
