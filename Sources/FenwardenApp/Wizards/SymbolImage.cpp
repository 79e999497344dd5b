/*
 * Draws named symbols as vector shapes into transparent pixmaps. A table maps each name to a
 * function that paints in 24-unit coordinates with a given colour and base stroke; pixmap()
 * prepares the painter, scales it and runs the function found, or the dot when there is none.
 * Several shapes cut their details out by erasing pixels, so they need a surface of their own with
 * an alpha channel and must not be painted straight onto a finished background. accentTile()
 * therefore renders the symbol separately and lays the result over its tile.
 */
#include "FenwardenApp/Wizards/SymbolImage.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <functional>
#include <map>

#include "FenwardenApp/BrandAppearance.hpp"

namespace kavri::SymbolImage {

namespace {

// Every shape is drawn in a 24 × 24 box and scaled to the requested size.
using Draw = std::function<void(QPainter&, const QColor&, qreal stroke)>;

// Round caps let separately drawn lines meet without notches, and make drawPoint leave a round
// spot as wide as the pen.
QPen strokePen(const QColor& colour, qreal width) {
  return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A padlock: the shackle is an arch whose legs run from its middle down to
// the heights given, over a filled body.
void padlock(QPainter& p, const QColor& c, qreal s, const QRectF& arch, qreal leftLegEnd, qreal rightLegEnd,
             const QRectF& body) {
  p.setPen(strokePen(c, s + 0.6));
  p.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  shackle.moveTo(arch.left(), leftLegEnd);
  shackle.lineTo(arch.left(), arch.center().y());
  // Qt measures angles counterclockwise from three o'clock, so this starts at the left, where the
  // leg has just ended, and sweeps clockwise over the top to the right leg.
  shackle.arcTo(arch, 180, -180);
  shackle.lineTo(arch.right(), rightLegEnd);
  p.drawPath(shackle);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(body, 2.5, 2.5);
}

// The legs end at 11, half a unit below the body's top edge at 10.5, so no gap shows between
// shackle and body.
void lock(QPainter& p, const QColor& c, qreal s) {
  padlock(p, c, s, QRectF(7.5, 3, 9, 9), 11, 11, QRectF(4.5, 10.5, 15, 11));
}

// The shackle swung up and out to the left, its right leg still in the body.
void lockOpen(QPainter& p, const QColor& c, qreal s) {
  // The left leg hangs free at x 3, outside the body that begins at 8.5; the right one at x 13
  // reaches into it.
  padlock(p, c, s, QRectF(3, 2, 10, 10), 10, 11, QRectF(8.5, 10.5, 13, 11));
}

void key(QPainter& p, const QColor& c, qreal s) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(3, 3, 10, 10));
  p.setPen(strokePen(c, s + 1.0));
  // The shaft starts inside the round head, whose edge lies 5 units from (8, 8), so the two join;
  // the teeth branch off at right angles.
  p.drawLine(QPointF(11, 11), QPointF(20, 20));
  p.drawLine(QPointF(17, 17), QPointF(19.5, 14.5));
  p.drawLine(QPointF(14.5, 14.5), QPointF(16.5, 12.5));
}

void arrowUp(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s + 0.6));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(12, 21), QPointF(12, 4));
  p.drawLine(QPointF(5, 11), QPointF(12, 4));
  p.drawLine(QPointF(19, 11), QPointF(12, 4));
}

void wifi(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s + 0.6));
  p.setBrush(Qt::NoBrush);
  // The arcs share the centre (12, 19) with the dot below. drawArc counts in sixteenths of a
  // degree: from 45 degrees, spanning 90, which is the quarter facing up. The widest reaches up to
  // y 4.
  for (const qreal r : {15.0, 10.0, 5.0}) {
    p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(12, 19), 1.8, 1.8);
}

// The charge is a fixed full bar; the symbol does not reflect any actual level.
void battery(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2, 7, 18, 10), 2.5, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(4, 9, 14, 6), 1.2, 1.2);
  p.drawRoundedRect(QRectF(21, 10, 1.8, 4), 0.8, 0.8);
}

void magnifier(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s + 0.4));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(3.5, 3.5, 12, 12));
  p.setPen(strokePen(c, s + 1.2));
  p.drawLine(QPointF(14, 14), QPointF(20.5, 20.5));
}

void warning(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s));
  p.setBrush(c);
  p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(21.5, 20), QPointF(2.5, 20)}));
  // The mark is cut out of the triangle, so it shows whatever lies below.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // Clear mode erases whatever the colour, so black only supplies an opaque pen. The triangle must
  // already be painted, and the mode goes back to normal afterwards so that later drawing is not
  // erased too.
  p.setPen(strokePen(Qt::black, 2.2));
  p.drawLine(QPointF(12, 9), QPointF(12, 13.5));
  p.drawPoint(QPointF(12, 17));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void driveWithPlus(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2.5, 9, 15, 9), 2.5, 2.5);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(14, 13.5), 1.3, 1.3);
  p.setPen(strokePen(c, s));
  p.drawLine(QPointF(19.5, 3), QPointF(19.5, 9));
  p.drawLine(QPointF(16.5, 6), QPointF(22.5, 6));
}

void twoPages(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s * 0.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(4, 2.5, 11, 14), 2, 2);
  // The front page is filled and drawn second, so it covers the corner of the outlined page behind
  // it.
  p.setBrush(c);
  p.drawRoundedRect(QRectF(9, 7.5, 11, 14), 2, 2);
}

void tick(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s + 0.6));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6.5)}));
}

void keyHorizontal(QPainter& p, const QColor& c, qreal s) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(2, 7, 10, 10));
  p.setPen(strokePen(c, s + 1.0));
  p.drawLine(QPointF(10, 12), QPointF(21.5, 12));
  p.drawLine(QPointF(19, 12), QPointF(19, 15.5));
  p.drawLine(QPointF(15.5, 12), QPointF(15.5, 15));
}

// A fingertip pressing down, with the ring of the touch above it.
void handTap(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s * 0.8));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(5, 1.5, 10, 10), 20 * 16, 140 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(8, 5, 4, 11), 2, 2);
  p.drawRoundedRect(QRectF(8, 12, 11, 10), 3.5, 3.5);
  p.drawRoundedRect(QRectF(4.5, 12.5, 5, 6), 2.2, 2.2);
}

// The outline runs clockwise from the top centre; the two curves mirror each other about x 12 and
// meet in the tip at y 22.
QPainterPath shieldPath() {
  QPainterPath shield;
  shield.moveTo(12, 2.5);
  shield.lineTo(20, 5.5);
  shield.lineTo(20, 11);
  shield.cubicTo(20, 16.5, 16.5, 20, 12, 22);
  shield.cubicTo(7.5, 20, 4, 16.5, 4, 11);
  shield.lineTo(4, 5.5);
  shield.closeSubpath();
  return shield;
}

void lockShield(QPainter& p, const QColor& c, qreal s) {
  p.setPen(strokePen(c, s * 0.8));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shieldPath());
  // The upper half of a circle centred at y 10; the two legs continue from its ends to just below
  // the body's top edge.
  p.drawArc(QRectF(9.5, 7.5, 5, 5), 0, 180 * 16);
  p.drawLine(QPointF(9.5, 10), QPointF(9.5, 11.5));
  p.drawLine(QPointF(14.5, 10), QPointF(14.5, 11.5));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(8, 11, 8, 6), 1.2, 1.2);
}

// A mask in `box`: flat brow, rounded chin, its eyes and mouth cut out.
void mask(QPainter& p, const QColor& c, const QRectF& box, bool smiling) {
  // Maps fractions of the box to coordinates, so one face serves both masks. In the box (2, 8,
  // 12.5, 14) the chin at (0.5, 1) lands on (8.25, 22).
  const auto at = [&box](qreal x, qreal y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
  QPainterPath face;
  face.moveTo(at(0, 0.1));
  face.quadTo(at(0.5, -0.06), at(1, 0.1));
  face.lineTo(at(1, 0.45));
  face.cubicTo(at(1, 0.88), at(0.75, 1), at(0.5, 1));
  face.cubicTo(at(0.25, 1), at(0, 0.88), at(0, 0.45));
  face.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(face);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setBrush(Qt::black);
  const qreal eyeW = 0.24 * box.width();
  const qreal eyeH = 0.13 * box.height();
  p.drawEllipse(QRectF(at(0.14, 0.3), QSizeF(eyeW, eyeH)));
  p.drawEllipse(QRectF(at(0.62, 0.3), QSizeF(eyeW, eyeH)));
  p.setPen(strokePen(Qt::black, 1.6));
  p.setBrush(Qt::NoBrush);
  QPainterPath mouth;
  mouth.moveTo(at(0.28, smiling ? 0.62 : 0.8));
  // y grows downwards, and a quadratic curve passes halfway between its ends and its control
  // point. Smiling, the middle lies at 0.76, below the ends at 0.62; otherwise it lies at 0.675,
  // above the ends at 0.8.
  mouth.quadTo(at(0.5, smiling ? 0.9 : 0.55), at(0.72, smiling ? 0.62 : 0.8));
  p.drawPath(mouth);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void theatreMasks(QPainter& p, const QColor& c, qreal /*s*/) {
  // The back mask has to come first: the erasing step that follows removes part of it, and the
  // front mask then fills the cleared area. mask() restores the normal mode itself, so the calls
  // can follow one another.
  mask(p, c, QRectF(9.5, 2, 12.5, 14), false);
  // A gap around the front mask keeps the two apart.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // The pen adds 1.5 units all round the erased ellipse; that margin becomes the visible gap.
  p.setPen(strokePen(Qt::black, 3));
  p.setBrush(Qt::black);
  p.drawEllipse(QRectF(2, 7.5, 12.5, 14.5));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  mask(p, c, QRectF(2, 8, 12.5, 14), true);
}

void checkmarkSeal(QPainter& p, const QColor& c, qreal s) {
  QPolygonF seal;
  // 24 corners, 15 degrees apart, alternate between radius 10.5 and 8.6, giving twelve points.
  // Index 0 is the top at (12, 1.5), and the sine and negated cosine carry on clockwise.
  for (int i = 0; i < 24; ++i) {
    const qreal angle = i * 3.14159265358979 / 12;
    const qreal radius = i % 2 == 0 ? 10.5 : 8.6;
    seal << QPointF(12 + radius * std::sin(angle), 12 - radius * std::cos(angle));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(seal);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(strokePen(Qt::black, s + 0.4));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.7, 15.5), QPointF(16.5, 8.8)}));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// The fallback for names without an entry. It is not in the table itself, so isKnown() answers
// false for whatever ends up here.
void dot(QPainter& p, const QColor& c, qreal /*s*/) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(6, 6, 12, 12));
}

// Built on first use and kept for the program's life. Names must match exactly, including case; a
// new symbol needs a drawing function above and an entry here.
const std::map<QString, Draw>& shapes() {
  static const std::map<QString, Draw> table = {
      {QStringLiteral("lock.fill"), lock},         {QStringLiteral("key.fill"), key},
      {QStringLiteral("lock.open.fill"), lockOpen},
      {QStringLiteral("arrow.up"), arrowUp},       {QStringLiteral("wifi"), wifi},
      {QStringLiteral("battery.100"), battery},    {QStringLiteral("magnifyingglass"), magnifier},
      {QStringLiteral("exclamationmark.triangle.fill"), warning},
      {QStringLiteral("theatermasks.fill"), theatreMasks},
      {QStringLiteral("key.horizontal.fill"), keyHorizontal},
      {QStringLiteral("hand.tap.fill"), handTap},
      {QStringLiteral("lock.shield"), lockShield},
      {QStringLiteral("checkmark.seal.fill"), checkmarkSeal},
      {QStringLiteral("externaldrive.badge.plus"), driveWithPlus},
      {QStringLiteral("doc.on.doc"), twoPages},
      {QStringLiteral("checkmark"), tick},
  };
  return table;
}

}  // namespace

bool isKnown(const QString& name) { return shapes().count(name) != 0; }

QPixmap pixmap(const QString& name, int px, QFont::Weight weight, const QColor& colour, qreal ratio) {
  // The buffer is sized in device pixels, while the ratio set next lets the painter keep working
  // in logical ones. With px 48 and ratio 2 the image holds 96 × 96 pixels and the painter sees 48
  // × 48.
  QPixmap image(QSize(px, px) * ratio);
  image.setDevicePixelRatio(ratio);
  // A new pixmap's content is undefined; this also gives it the alpha channel that the erasing
  // shapes depend on.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Strokes scale along with the shapes: 2 units come out 4 logical pixels wide at px 48, but only
  // 1 at px 12.
  painter.scale(px / 24.0, px / 24.0);
  // Regular strokes are 2 units of 24; semibold and bold a little more.
  const qreal stroke = weight >= QFont::Bold ? 2.8 : weight >= QFont::DemiBold ? 2.4 : 2.0;
  const auto found = shapes().find(name);
  (found != shapes().end() ? found->second : Draw(dot))(painter, colour, stroke);
  return image;
}

QPixmap accentTile(const QString& name, int size, int symbolPx, qreal radius, qreal ratio) {
  QPixmap tile(QSize(size, size) * ratio);
  tile.setDevicePixelRatio(ratio);
  tile.fill(Qt::transparent);
  QPainter painter(&tile);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(BrandAppearance::accent());
  painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
  // Equal margins centre the symbol: a size of 44 with a symbol of 24 leaves 10 on each side.
  const qreal inset = (size - symbolPx) / 2.0;
  // The symbol gets the same ratio as the tile, so its pixels map one to one and stay sharp. Being
  // a separate image, its cut-outs let the accent show through instead of punching holes in the
  // tile.
  painter.drawPixmap(QPointF(inset, inset), pixmap(name, symbolPx, QFont::DemiBold, BrandAppearance::onAccent(), ratio));
  return tile;
}

}  // namespace kavri::SymbolImage
