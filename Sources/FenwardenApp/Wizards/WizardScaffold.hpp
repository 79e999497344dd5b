// The shared frame of every wizard step: step dots, a header with a round
// accent icon tile, title and subtitle, the step's own content, and the
// step's buttons at the trailing edge, in a column 550 pixels wide.
//
// The frame keeps no state and does no work: a wizard builds a new one for
// each step it shows.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QLabel;

namespace kavri {

class StepDots;

class WizardScaffold : public QWidget {
  Q_OBJECT

 public:
  static constexpr int frameWidth = 550;
  static constexpr int padding = 24;
  static constexpr int spacing = 18;
  static constexpr int headerSpacing = 14;
  static constexpr int titleSpacing = 2;
  static constexpr int footerSpacing = 10;
  static constexpr int tileSize = 48;
  static constexpr int tileSymbolSize = 22;

  // `content` (may be null) and the `footer` widgets are taken over by the
  // frame; an empty footer leaves the button row empty. The dots show only
  // when both `step` and `total` are given.
  WizardScaffold(const QString& icon, const QString& title, std::optional<QString> subtitle,
                 std::optional<int> step, std::optional<int> total, QWidget* content,
                 const std::vector<QWidget*>& footer, QWidget* parent = nullptr);

  QString icon() const { return icon_; }
  QLabel* iconTile() const noexcept { return tile_; }
  QLabel* titleLabel() const noexcept { return title_; }
  QLabel* subtitleLabel() const noexcept { return subtitle_; }  // null without a subtitle
  StepDots* stepDots() const noexcept { return dots_; }         // null without dots
  QWidget* content() const noexcept { return content_; }
  QWidget* header() const noexcept { return header_; }
  QWidget* footer() const noexcept { return footer_; }
  QBoxLayout* column() const noexcept { return column_; }

 private:
  QString icon_;
  QBoxLayout* column_ = nullptr;
  StepDots* dots_ = nullptr;
  QWidget* header_ = nullptr;
  QLabel* tile_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* footer_ = nullptr;
};

}  // namespace kavri
