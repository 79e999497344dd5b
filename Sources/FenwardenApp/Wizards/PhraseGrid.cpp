#include "FenwardenApp/Wizards/PhraseGrid.hpp"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace kavri {

namespace {

constexpr int margin = 10;
constexpr int rowGap = 6;
constexpr int columnGap = 8;
// "24. " and the longest word of the list (8 letters) with room to spare.
constexpr qsizetype lineRoom = 32;
const QString widestLine = QStringLiteral("24. wwwwwwww");

QFont phraseFont() {
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(14);
  return mono;
}

}  // namespace

PhraseGrid::PhraseGrid(std::vector<SecureBytes> words, QWidget* parent) : QFrame(parent), words_(std::move(words)) {
  setObjectName(QStringLiteral("recoveryWords"));
  setFont(phraseFont());
  line_.reserve(lineRoom);
  // Nothing of the phrase for assistive tools to read out or keep.
  setAccessibleName(QStringLiteral("Recovery phrase"));
}

PhraseGrid::~PhraseGrid() { wipeLine(); }

QSize PhraseGrid::cellSize() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(widestLine), metrics.height()};
}

QSize PhraseGrid::sizeHint() const {
  const QSize cell = cellSize();
  const int rows = static_cast<int>((words_.size() + columns - 1) / columns);
  return {2 * margin + columns * cell.width() + (columns - 1) * columnGap,
          2 * margin + rows * cell.height() + std::max(0, rows - 1) * rowGap};
}

QSize PhraseGrid::minimumSizeHint() const { return sizeHint(); }

QRect PhraseGrid::cellRect(std::size_t i) const {
  const QSize cell = cellSize();
  // The columns share the width as the grid of labels did: evenly.
  const int columnWidth = std::max(cell.width(), (width() - 2 * margin - (columns - 1) * columnGap) / columns);
  const int row = static_cast<int>(i) / columns;
  const int column = static_cast<int>(i) % columns;
  return {margin + column * (columnWidth + columnGap), margin + row * (cell.height() + rowGap), columnWidth,
          cell.height()};
}

void PhraseGrid::wipeLine() const {
  // Within its size only: the buffer never held more than the line now in
  // it, as each line is wiped before the next is composed.
  if (!line_.isEmpty()) secureWipe(line_.data(), static_cast<std::size_t>(line_.size()) * sizeof(QChar));
  line_.resize(0);
}

bool PhraseGrid::composeLine(std::size_t i) const {
  wipeLine();
  const auto bytes = words_[i].bytes();
  if (bytes.empty() || bytes[0] == 0) return false;
  const QString number = QString::number(static_cast<qulonglong>(i + 1));
  line_.append(number);
  line_.append(QLatin1StringView(". "));
  // The word list is ASCII; anything else is shown as a replacement.
  for (const std::uint8_t b : bytes) {
    if (line_.size() >= lineRoom) break;
    line_.append(b < 0x80 ? QChar(b) : QChar(QChar::ReplacementCharacter));
  }
  return true;
}

QString PhraseGrid::lineForTesting(std::size_t i) const {
  if (i >= words_.size() || !composeLine(i)) return {};
  QString copy(line_.constData(), line_.size());
  wipeLine();
  return copy;
}

void PhraseGrid::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  const int ascent = QFontMetrics(font()).ascent();
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const QRect cell = cellRect(i);
    if (!event->rect().intersects(cell) || !composeLine(i)) continue;
    // The painter shares line_ for this call only; its layout holds glyphs.
    painter.drawText(QPointF(cell.left(), cell.top() + ascent), line_);
  }
  painter.end();
  wipeLine();
}

}  // namespace kavri
