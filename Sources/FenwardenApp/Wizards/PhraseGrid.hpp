// The recovery phrase on screen, three words a row, each "N. word". No
// widget keeps the words as text: each paint builds one line at a time from
// the phrase's own locked buffers into one reused buffer, hands it to the
// painter and overwrites it. A label would keep every line for its life, and
// leave each copy it ever made (layout, size hints) in freed memory.
//
// What Qt still keeps, out of our reach: the window's backing store and the
// compositor's copy hold the drawn pixels until they are painted over; the
// font engine's glyph caches hold glyph images (never the text); a text
// layout made for one draw call holds glyph indices while it runs. The quiz
// field's undo history and key events (one character each) and the X11
// clipboard's UTF-8 conversions for other programs are Qt's and the other
// programs' own buffers, freed without wiping.
#pragma once

#include <QFrame>
#include <QString>

#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

class PhraseGrid final : public QFrame {
  Q_OBJECT

 public:
  static constexpr int columns = 3;

  // The words are shared, not copied: once their owner wipes them the grid
  // shows nothing where they were.
  explicit PhraseGrid(std::vector<SecureBytes> words, QWidget* parent = nullptr);
  ~PhraseGrid() override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  std::size_t wordCount() const noexcept { return words_.size(); }
  // Where word i is drawn.
  QRect cellRect(std::size_t i) const;
  // Word i's line as drawn, for tests only: the caller holds a copy of a
  // secret.
  QString lineForTesting(std::size_t i) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Fills line_ with word i's line; false for a wiped word.
  bool composeLine(std::size_t i) const;
  void wipeLine() const;
  QSize cellSize() const;

  std::vector<SecureBytes> words_;
  // Room for the longest line, reserved once so that composing never
  // reallocates and drops a copy.
  mutable QString line_;
};

}  // namespace kavri
