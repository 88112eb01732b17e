/*
 * Draws the menu's small controls (labels, action rows, buttons, a switch, a status dot, a spinner
 * and a divider) in a light or a dark colour scheme. Widgets store no scheme: paletteFor writes
 * the scheme's colours into a QPalette, and colorsFor later recognises the scheme from the
 * lightness of the widget's window colour. Paint handlers ask colorsFor again on every paint, so a
 * new palette takes effect at the next repaint, while labels copy their colour into their own
 * palette and must redo that when the palette changes. Icons are vector paths drawn by paintSymbol
 * at whatever size the caller's box gives. StatusDot stands apart and takes its colour from its
 * owner.
 */
#include "app/menu/menu_widgets.h"

#include <QEnterEvent>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QtMath>

namespace tiderun::app {

// The table is built on first use and lives until the program ends, so callers may keep the
// reference. Designated initialisers must follow the declaration order of the struct, so a new
// field has to go in the same place here as there. Entries with a fourth number are translucent:
// hover is black at 15 of 255, about 6 percent, and tints whatever lies below it. The Text
// variants are darker than the fill of the same hue, because thin glyphs need more contrast on a
// pale window than a solid shape does.
const MenuColors& MenuColors::lightScheme() {
  static const MenuColors colors{
      .dark = false,
      .window = QColor(0xF2, 0xF2, 0xF4),
      .text = QColor(0x1D, 0x1D, 0x1F),
      .secondary = QColor(0x6E, 0x6E, 0x73),
      .tertiary = QColor(0x86, 0x86, 0x8B),
      .hover = QColor(0, 0, 0, 15),
      .divider = QColor(0, 0, 0, 28),
      .control = QColor(0xFF, 0xFF, 0xFF),
      .field = QColor(0xFF, 0xFF, 0xFF),
      .accent = QColor(0x00, 0x7A, 0xFF),
      .green = QColor(0x28, 0xB4, 0x4C),
      .orange = QColor(0xF0, 0x8A, 0x00),
      .red = QColor(0xE5, 0x34, 0x2A),
      .blue = QColor(0x00, 0x7A, 0xFF),
      .accentText = QColor(0x00, 0x62, 0xD1),
      .orangeText = QColor(0xA6, 0x53, 0x00),
      .redText = QColor(0xC4, 0x27, 0x1D),
      .blueText = QColor(0x00, 0x62, 0xD1),
      .toggleOff = QColor(0x86, 0x86, 0x8B),
  };
  return colors;
}

// Mirrors the light table with hover and divider in translucent white, since black would hardly
// show on a dark window. Here accentText and redText are lighter than their fills, while
// orangeText and blueText equal theirs. The window colour must keep a lightness below 128, or
// colorsFor would take this scheme for the light one.
const MenuColors& MenuColors::darkScheme() {
  static const MenuColors colors{
      .dark = true,
      .window = QColor(0x28, 0x28, 0x2B),
      .text = QColor(0xEC, 0xEC, 0xEF),
      .secondary = QColor(0x9A, 0x9A, 0xA0),
      .tertiary = QColor(0x80, 0x80, 0x86),
      .hover = QColor(255, 255, 255, 20),
      .divider = QColor(255, 255, 255, 30),
      .control = QColor(0x44, 0x44, 0x48),
      .field = QColor(0x1E, 0x1E, 0x21),
      .accent = QColor(0x0A, 0x84, 0xFF),
      .green = QColor(0x30, 0xD1, 0x58),
      .orange = QColor(0xFF, 0x9F, 0x0A),
      .red = QColor(0xFF, 0x45, 0x3A),
      .blue = QColor(0x40, 0x9C, 0xFF),
      .accentText = QColor(0x4A, 0xA3, 0xFF),
      .orangeText = QColor(0xFF, 0x9F, 0x0A),
      .redText = QColor(0xFF, 0x6B, 0x61),
      .blueText = QColor(0x40, 0x9C, 0xFF),
      .toggleOff = QColor(0x74, 0x74, 0x79),
  };
  return colors;
}

// Uses the palette the widget currently has, inherited or its own, so the pointer must not be
// null. Lightness is the mean of the largest and smallest RGB channel: the dark window 0x28, 0x28,
// 0x2B gives about 41 and selects dark, while the light one 0xF2, 0xF2, 0xF4 gives 243. A value of
// exactly 128 counts as light.
const MenuColors& colorsFor(const QWidget* widget) {
  return widget->palette().color(QPalette::Window).lightness() < 128 ? MenuColors::darkScheme()
                                                                     : MenuColors::lightScheme();
}

// Turns a scheme into a palette for stock Qt widgets and, through the Window role, into the signal
// that colorsFor reads back. If Window were set to something other than c.window, the custom
// widgets could pick the opposite scheme from the one the stock widgets show.
QPalette paletteFor(const MenuColors& c) {
  QPalette p;
  // Each group is filled in explicitly because the disabled one differs: WindowText, Text and
  // ButtonText drop to the tertiary grey there. The other roles are the same in the three groups.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    p.setColor(group, QPalette::Window, c.window);
    p.setColor(group, QPalette::WindowText, disabled ? c.tertiary : c.text);
    p.setColor(group, QPalette::Base, c.field);
    p.setColor(group, QPalette::AlternateBase, c.window);
    p.setColor(group, QPalette::Text, disabled ? c.tertiary : c.text);
    p.setColor(group, QPalette::PlaceholderText, c.tertiary);
    p.setColor(group, QPalette::Button, c.control);
    p.setColor(group, QPalette::ButtonText, disabled ? c.tertiary : c.text);
    p.setColor(group, QPalette::Highlight, c.accent);
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, c.control);
    p.setColor(group, QPalette::ToolTipText, c.text);
    // Light, Midlight, Mid, Dark and Shadow are the shades a Qt style may use for bevels and
    // frames. The scheme has no entries for them, so they are derived from the control colour or
    // fixed here per scheme.
    p.setColor(group, QPalette::Light, c.dark ? c.control.lighter(130) : Qt::white);
    p.setColor(group, QPalette::Midlight, c.dark ? c.control : QColor(0xE4, 0xE4, 0xE8));
    p.setColor(group, QPalette::Mid, c.dark ? QColor(0x38, 0x38, 0x3C) : QColor(0xC8, 0xC8, 0xCC));
    p.setColor(group, QPalette::Dark, c.dark ? QColor(0x18, 0x18, 0x1A) : QColor(0xA0, 0xA0, 0xA6));
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
    p.setColor(group, QPalette::Link, c.accent);
  }
  return p;
}

// Families are tried in order, so the first one installed supplies the glyphs and later ones fill
// in missing characters. The size is in pixels, not points, which keeps text in proportion to the
// pixel heights and insets used by the widgets below. It must be greater than zero.
QFont menuFont(int pixelSize, QFont::Weight weight) {
  QFont font;
  font.setFamilies({"WenQuanYi Micro Hei", "PingFang SC", "Noto Sans CJK SC", "Noto Sans SC",
                    "Source Han Sans SC", "sans-serif"});
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

QFont menuMonoFont(int pixelSize, QFont::Weight weight) {
  QFont font;
  font.setFamilies({"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Menlo", "monospace"});
  // If none of the named families is installed, the hint still steers Qt's font matching towards a
  // fixed-width face.
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(pixelSize);
  // Key symbols are narrow in a monospaced face; a little air keeps them apart.
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
  font.setWeight(weight);
  return font;
}

// --- Symbols ------------------------------------------------------------------
//
// Drawn on a 16-unit grid, line art with round caps, in the spirit of the
// platform's symbol set.

void paintSymbol(QPainter& p, Symbol symbol, const QRectF& box, const QColor& color) {
  // The transform, pen, brush and antialiasing set below are undone by the restore at the end, so
  // callers can go on painting in their own coordinates. Each case must therefore leave the switch
  // with break and never return early.
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  // A box that is not square gets the largest centred square that fits, so symbols are never
  // stretched. Scaling also applies to pen widths: in a 10 pixel box the factor is 0.625, and the
  // chevron's 1.6 pen comes out 1 pixel wide.
  const qreal side = std::min(box.width(), box.height());
  p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  p.scale(side / 16.0, side / 16.0);
  QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (symbol) {
    case Symbol::plus:
      // The painter holds its own copy of the pen, so after a width change the pen has to be set
      // again, here and in the cases below.
      pen.setWidthF(1.8);
      p.setPen(pen);
      p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
      p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
      break;
    case Symbol::iphone:
      p.drawRoundedRect(QRectF(4.25, 1.5, 7.5, 13), 1.8, 1.8);
      p.drawLine(QPointF(6.8, 3.4), QPointF(9.2, 3.4));
      break;
    case Symbol::gearshape: {
      QPainterPath gear;
      const int teeth = 8;
      // The outline has 32 points, four per tooth and 11.25 degrees apart, starting at the top
      // because of the quarter turn subtracted. Remainders 0 and 1 lie on the outer radius 6.9 and
      // form the tooth tip, while 2 and 3 lie on 5.2 and form the gap. Point 0 lands at (8, 1.1)
      // and point 2 is the first one on the inner radius.
      for (int i = 0; i < teeth * 4; ++i) {
        const qreal a = (i * 2 * M_PI) / (teeth * 4) - M_PI / 2;
        const qreal r = (i % 4 == 0 || i % 4 == 1) ? 6.9 : 5.2;
        QPointF pt(8 + r * std::cos(a), 8 + r * std::sin(a));
        if (i == 0) {
          gear.moveTo(pt);
        } else {
          gear.lineTo(pt);
        }
      }
      gear.closeSubpath();
      pen.setWidthF(1.3);
      p.setPen(pen);
      p.drawPath(gear);
      p.drawEllipse(QPointF(8, 8), 2.1, 2.1);
      break;
    }
    case Symbol::power:
      p.drawArc(QRectF(2.5, 3, 11, 11), 120 * 16, -300 * 16);
      p.drawLine(QPointF(8, 1.5), QPointF(8, 7.5));
      break;
    case Symbol::arrowClockwise: {
      // drawArc counts in sixteenths of a degree, counterclockwise from three o'clock, and a
      // negative span runs clockwise. From 70 degrees the sweep of 300 ends at 130, which leaves a
      // gap of 60 degrees at the top.
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 70 * 16, -300 * 16);
      // Arrow head at the arc's start (top, pointing right).
      const qreal a = qDegreesToRadians(70.0);
      // The sine is subtracted because y grows downwards on screen while arc angles grow
      // counterclockwise. With radius 5.5 the point is about (9.9, 2.8); it has to use the same
      // angle as the arc above, or the head comes loose from it.
      QPointF tip(8 + 5.5 * std::cos(a), 8 - 5.5 * std::sin(a));
      QPainterPath head;
      head.moveTo(tip + QPointF(-3.2, -2.2));
      head.lineTo(tip + QPointF(0.6, 0.1));
      head.lineTo(tip + QPointF(-2.6, 2.6));
      p.drawPath(head);
      break;
    }
    case Symbol::docOnDoc:
      pen.setWidthF(1.3);
      p.setPen(pen);
      p.drawRoundedRect(QRectF(2.5, 4.5, 8, 9.5), 1.6, 1.6);
      // The rear sheet is an open line along its visible edges. With no fill in use, a full
      // rectangle would show through the front sheet.
      p.drawPolyline(QPolygonF(
          {QPointF(5.5, 2.0), QPointF(12, 2.0), QPointF(13.5, 3.5), QPointF(13.5, 11.5)}));
      break;
    case Symbol::xmark:
      pen.setWidthF(1.6);
      p.setPen(pen);
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    case Symbol::handRaised: {
      pen.setWidthF(1.3);
      p.setPen(pen);
      QPainterPath hand;
      // Four fingers, a thumb, and the palm.
      hand.moveTo(4.2, 9.5);
      hand.lineTo(4.2, 4.2);
      // Starting at 180 degrees and sweeping by -180 goes from the left side of the box over its
      // top to the right side, which makes a round fingertip. The boxes are 2.2 wide and adjoin at
      // x = 4.2, 6.4, 8.6 and 10.8, so neighbouring fingers share a side. arcTo joins the current
      // point to the arc's start with a line, so each finger has to begin on its own left edge.
      hand.arcTo(QRectF(4.2, 3.0, 2.2, 2.4), 180, -180);
      hand.lineTo(6.4, 8.0);
      hand.moveTo(6.4, 4.0);
      hand.lineTo(6.4, 2.6);
      hand.arcTo(QRectF(6.4, 1.4, 2.2, 2.4), 180, -180);
      hand.lineTo(8.6, 8.0);
      hand.moveTo(8.6, 3.4);
      hand.arcTo(QRectF(8.6, 2.2, 2.2, 2.4), 180, -180);
      hand.lineTo(10.8, 8.0);
      hand.moveTo(10.8, 4.8);
      hand.arcTo(QRectF(10.8, 3.6, 2.2, 2.4), 180, -180);
      hand.lineTo(13.0, 10.0);
      hand.cubicTo(13.0, 13.0, 11.0, 14.6, 8.6, 14.6);
      hand.cubicTo(6.4, 14.6, 5.4, 13.6, 4.4, 12.0);
      hand.lineTo(2.4, 8.8);
      hand.cubicTo(2.0, 8.0, 3.0, 7.4, 3.6, 8.0);
      hand.lineTo(4.2, 9.5);
      p.drawPath(hand);
      break;
    }
    case Symbol::pencil: {
      pen.setWidthF(1.3);
      p.setPen(pen);
      QPainterPath pencil;
      pencil.moveTo(3.0, 13.0);
      pencil.lineTo(3.6, 10.2);
      pencil.lineTo(10.8, 3.0);
      pencil.lineTo(13.0, 5.2);
      pencil.lineTo(5.8, 12.4);
      pencil.closeSubpath();
      p.drawPath(pencil);
      p.drawLine(QPointF(9.4, 4.4), QPointF(11.6, 6.6));
      break;
    }
    case Symbol::xmarkCircle:
      pen.setWidthF(1.3);
      p.setPen(pen);
      p.drawEllipse(QPointF(8, 8), 6.2, 6.2);
      p.drawLine(QPointF(5.8, 5.8), QPointF(10.2, 10.2));
      p.drawLine(QPointF(10.2, 5.8), QPointF(5.8, 10.2));
      break;
    case Symbol::chevronLeft:
      pen.setWidthF(1.8);
      p.setPen(pen);
      p.drawPolyline(QPolygonF({QPointF(10, 3), QPointF(5, 8), QPointF(10, 13)}));
      break;
    case Symbol::chevronRight:
      pen.setWidthF(1.6);
      p.setPen(pen);
      p.drawPolyline(QPolygonF({QPointF(6, 3.5), QPointF(10.5, 8), QPointF(6, 12.5)}));
      break;
    case Symbol::keyboard: {
      // Keys and frame on whole units, so at 16 pixels every edge falls on a
      // pixel and the small keys stay distinct instead of blurring together.
      pen.setWidthF(1.0);
      p.setPen(pen);
      p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 1.5, 1.5);
      // The keys are filled without an outline. A pen 1 unit wide would add half a unit on every
      // side and close the 1 unit gaps between them.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) p.drawRect(QRectF(3 + col * 2, 5 + row * 2, 1, 1));
      }
      p.drawRect(QRectF(5, 9, 6, 1));
      break;
    }
    case Symbol::folder: {
      pen.setWidthF(1.3);
      p.setPen(pen);
      QPainterPath folder;
      folder.moveTo(1.8, 4.2);
      folder.quadTo(1.8, 3.0, 3.0, 3.0);
      folder.lineTo(6.0, 3.0);
      folder.lineTo(7.5, 4.6);
      folder.lineTo(13.0, 4.6);
      folder.quadTo(14.2, 4.6, 14.2, 5.8);
      folder.lineTo(14.2, 12.0);
      folder.quadTo(14.2, 13.2, 13.0, 13.2);
      folder.lineTo(3.0, 13.2);
      folder.quadTo(1.8, 13.2, 1.8, 12.0);
      folder.closeSubpath();
      p.drawPath(folder);
      p.drawLine(QPointF(1.8, 6.6), QPointF(14.2, 6.6));
      break;
    }
    case Symbol::externalDriveCheckmark: {
      // The drive's edges and its light on whole units (crisp at 1x).
      pen.setWidthF(1.0);
      p.setPen(pen);
      p.drawRoundedRect(QRectF(1.5, 6.5, 11, 6), 1.5, 1.5);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRect(QRectF(9, 9, 2, 1));
      p.setBrush(Qt::NoBrush);
      pen.setWidthF(1.5);
      p.setPen(pen);
      p.drawPolyline(QPolygonF({QPointF(9.5, 3.2), QPointF(11.4, 5.0), QPointF(14.8, 1.4)}));
      break;
    }
    case Symbol::exclamationTriangle: {
      QPainterPath triangle;
      triangle.moveTo(8, 1.8);
      triangle.lineTo(14.6, 13.6);
      triangle.lineTo(1.4, 13.6);
      triangle.closeSubpath();
      p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(color);
      p.drawPath(triangle);
      // The mark is white whatever colour was passed, because the triangle is already filled with
      // that colour. The round cap turns the single point below into a dot as wide as the pen.
      p.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 5.8), QPointF(8, 9.2));
      p.drawPoint(QPointF(8, 11.7));
      break;
    }
  }
  p.restore();
}

// --- MenuLabel ------------------------------------------------------------------

MenuLabel::MenuLabel(const QString& text, int pixelSize, Tone tone, QFont::Weight weight,
                     QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
  setFont(menuFont(pixelSize, weight));
  setWordWrap(true);
  // Plain text keeps QLabel from guessing the format, so a string containing angle brackets is
  // shown literally instead of being laid out as markup.
  setTextFormat(Qt::PlainText);
  applyTone();
}

void MenuLabel::setTone(Tone tone) {
  tone_ = tone;
  applyTone();
}

void MenuLabel::changeEvent(QEvent* event) {
  // The tone's colour is a copy held in this label's palette, so a change of scheme does not reach
  // it by itself. It has to be worked out again from the new colours.
  if (event->type() == QEvent::PaletteChange) applyTone();
  QLabel::changeEvent(event);
}

void MenuLabel::applyTone() {
  // The parent's palette decides the scheme, since that is the background the text sits on. A
  // label without a parent falls back to its own palette.
  const MenuColors& c = colorsFor(parentWidget() ? parentWidget() : this);
  QColor color = c.text;
  switch (tone_) {
    case Tone::primary:
      color = c.text;
      break;
    case Tone::secondary:
      color = c.secondary;
      break;
    case Tone::red:
      color = c.redText;
      break;
    case Tone::orange:
      color = c.orangeText;
      break;
    case Tone::blue:
      color = c.blueText;
      break;
  }
  // Only the text colour is ours; the background stays the parent's.
  QPalette p = palette();
  // This sets the text colour for every group, so the disabled colour must come after it or it
  // would be overwritten.
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.tertiary);
  // Setting a palette sends another PaletteChange, which leads back here through changeEvent. The
  // second pass computes the same palette, finds no difference and stops; without the comparison
  // the calls would recurse.
  if (p != palette()) setPalette(p);
}

// --- ElidedLabel ---------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, int pixelSize, Tone tone, QWidget* parent)
    : MenuLabel(QString(), pixelSize, tone, QFont::Normal, parent) {
  // The base constructor turned wrapping on, and an elided label must stay on one line.
  setWordWrap(false);
  // With Ignored, the layout disregards the width hint, so a long text cannot widen the menu; the
  // label takes the width it is given and shortens its text to fit.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFullText(text);
}

// This is the way to change the text: the complete string is kept in full_ and in the tooltip,
// while QLabel's own text holds just the shortened form. Calling setText directly would be undone
// by the next elide.
void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  elide();
}

// Measured from the full string and not the shown one. Otherwise each shortening would lower the
// hint, and the label would not ask for its room back.
QSize ElidedLabel::sizeHint() const {
  return {QFontMetrics(font()).horizontalAdvance(full_), QFontMetrics(font()).height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  // The width known during construction is provisional, so the text is fitted again whenever the
  // layout assigns a size.
  MenuLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  // Cutting in the middle keeps both the beginning and the end readable. The comparison avoids a
  // needless setText, which would make QLabel update its geometry again.
  const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, width());
  if (shown != text()) setText(shown);
}

// --- CompactActionRow -------------------------------------------------------------

namespace {
constexpr int kRowHeight = 30;
constexpr int kRowInset = 8;
}  // namespace

CompactActionRow::CompactActionRow(Symbol icon, const QString& title, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setText(title);
  setFont(menuFont(13));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A repaint is enough here, with no new layout, because the size hint does not depend on the
// trailing text.
void CompactActionRow::setTrailing(const QString& trailing) {
  if (trailing_ == trailing) return;
  trailing_ = trailing;
  update();
}

void CompactActionRow::setShowsChevron(bool shows) {
  showsChevron_ = shows;
  update();
}

void CompactActionRow::setEmphasized(bool emphasized) {
  emphasized_ = emphasized;
  update();
}

QSize CompactActionRow::sizeHint() const { return {286, kRowHeight}; }

void CompactActionRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CompactActionRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CompactActionRow::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  // isDown is tested next to hovered_ because a button can also be pressed from the keyboard with
  // the pointer elsewhere. The hover flag is kept up to date even while the row is disabled, so
  // the enabled check belongs here.
  if (enabled && (hovered_ || isDown())) {
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? c.hover.darker(110) : c.hover);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  const QColor textColor = enabled ? c.text : c.tertiary;
  const QColor iconColor = enabled ? (emphasized_ ? c.accent : c.text) : c.tertiary;
  const int h = height();
  paintSymbol(p, icon_, QRectF(kRowInset, (h - 16) / 2.0, 16, 16), iconColor);

  // The row is filled from the right, and right marks the edge of the space still free. For a 286
  // pixel row with a chevron and 40 pixels of trailing text, it goes from 278 to 262 and then to
  // 214. The title starts at 34, so it has 180 pixels before it is elided. Anything new on the
  // right must be drawn before the title and reduce right in the same way.
  int right = width() - kRowInset;
  if (showsChevron_) {
    paintSymbol(p, Symbol::chevronRight, QRectF(right - 10, (h - 10) / 2.0, 10, 10),
                enabled ? c.secondary : c.tertiary);
    right -= 16;
  }
  const int titleLeft = kRowInset + 16 + 10;
  if (!trailing_.isEmpty()) {
    QFont f = menuFont(12, emphasized_ ? QFont::Medium : QFont::Normal);
    p.setFont(f);
    // The trailing text explains the row, so it stays readable when the row
    // is disabled ("远程连接未就绪").
    p.setPen(!enabled ? c.secondary : emphasized_ ? c.accentText : c.secondary);
    const int w = QFontMetrics(f).horizontalAdvance(trailing_);
    p.drawText(QRect(right - w, 0, w, h), Qt::AlignVCenter | Qt::AlignRight, trailing_);
    right -= w + 8;
  }
  p.setFont(font());
  p.setPen(textColor);
  const QString title = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, right - titleLeft);
  p.drawText(QRect(titleLeft, 0, right - titleLeft, h), Qt::AlignVCenter | Qt::AlignLeft, title);
}

// --- SymbolButton -------------------------------------------------------------------

SymbolButton::SymbolButton(Symbol symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setToolTip(help);
  // The button has no text, so without this name assistive tools would have nothing to announce.
  setAccessibleName(help);
  setCursor(Qt::PointingHandCursor);
  // Inside a constructor a virtual call stops at this class, so a sizeHint overridden in a
  // subclass would not affect the fixed size.
  setFixedSize(sizeHint());
}

void SymbolButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void SymbolButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void SymbolButton::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isEnabled() && (hovered_ || isDown())) {
    p.setPen(Qt::NoPen);
    p.setBrush(c.hover);
    p.drawRoundedRect(QRectF(rect()), 5, 5);
  }
  // An invalid tint means none was chosen and gives the secondary grey. The disabled colour is
  // applied afterwards so that it wins over a tint.
  QColor color = tint_.isValid() ? tint_ : c.secondary;
  if (!isEnabled()) color = c.tertiary;
  const qreal s = 14;
  paintSymbol(p, symbol_, QRectF((width() - s) / 2, (height() - s) / 2, s, s), color);
}

// --- PillButton -------------------------------------------------------------------

PillButton::PillButton(const QString& title, Kind kind, bool small, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), small_(small) {
  setText(title);
  setFont(menuFont(small ? 11 : 12, kind == Kind::prominent ? QFont::Medium : QFont::Normal));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PillButton::sizeHint() const {
  const int w = QFontMetrics(font()).horizontalAdvance(text());
  // The extra width is the padding for both sides together. A title 40 pixels wide gives 64 by 26,
  // or 56 by 22 for the small form.
  return {w + (small_ ? 16 : 24), small_ ? 22 : 26};
}

void PillButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PillButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PillButton::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  QColor fill;
  QColor border;
  QColor label;
  // Prominent and destructive leave border invalid, and the pen choice further down reads that as
  // no outline.
  switch (kind_) {
    case Kind::plain:
    case Kind::destructiveText:
      fill = c.control;
      border = c.dark ? QColor(255, 255, 255, 22) : QColor(0, 0, 0, 30);
      label = kind_ == Kind::plain ? c.text : c.redText;
      break;
    case Kind::prominent:
      fill = c.accent;
      label = Qt::white;
      break;
    case Kind::destructive:
      fill = c.red;
      label = Qt::white;
      break;
  }
  // Disabled is tested first, so such a button shows neither pressed nor hover shading. Coloured
  // kinds fade by alpha and keep their hue, while the others just grey the label.
  if (!enabled) {
    if (kind_ == Kind::prominent || kind_ == Kind::destructive) {
      fill.setAlphaF(0.35);
      label.setAlphaF(0.75);
    } else {
      label = c.tertiary;
    }
  } else if (isDown()) {
    fill = c.dark ? fill.lighter(120) : fill.darker(112);
  } else if (hovered_) {
    fill = c.dark ? fill.lighter(110) : fill.darker(104);
  }
  // A 1 pixel line is centred on its path, so moving the rectangle in by half a pixel puts the
  // border on whole pixels and inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(border.isValid() ? QPen(border, 1) : Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, 6, 6);
  p.setPen(label);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

// --- BackButton -------------------------------------------------------------------

BackButton::BackButton(QWidget* parent) : QAbstractButton(parent) {
  setText(QStringLiteral("返回"));
  setFont(menuFont(12));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BackButton::sizeHint() const {
  // The 18 pixels cover the 15 before the text, which are the 12 pixel chevron and a gap of 3,
  // plus 3 spare at the end. It must change together with the offset in paintEvent.
  return {QFontMetrics(font()).horizontalAdvance(text()) + 18, 22};
}

void BackButton::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  QColor color = isEnabled() ? c.accentText : c.tertiary;
  if (isDown()) color = color.darker(130);
  paintSymbol(p, Symbol::chevronLeft, QRectF(0, (height() - 12) / 2.0, 12, 12), color);
  p.setPen(color);
  p.setFont(font());
  p.drawText(rect().adjusted(15, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- ToggleSwitch -------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  // Being checkable lets QAbstractButton flip the state on a click and request the repaint, so the
  // paint handler just reads isChecked.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor track = isChecked() ? c.accent : c.toggleOff;
  if (!isEnabled()) track.setAlphaF(0.45);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  // The knob keeps 2 pixels from the track on all sides. At 38 by 22, for example, the track runs
  // from x = 1 to 37 with height 20, the knob is 16 across, and its left edge is at 3 when off and
  // 19 when on.
  const qreal d = r.height() - 4;
  const qreal x = isChecked() ? r.right() - 2 - d : r.left() + 2;
  // The shadow is the same circle half a pixel lower. It has to be drawn before the knob, which
  // covers all but its lower rim.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(x, r.top() + 2.5, d, d));
  p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF0, 0xF0, 0xF0));
  p.drawEllipse(QRectF(x, r.top() + 2, d, d));
}

// --- StatusDot, Spinner, Divider ----------------------------------------------------------

StatusDot::StatusDot(int diameter, QWidget* parent) : QWidget(parent) {
  setFixedSize(diameter, diameter);
}

void StatusDot::setColor(const QColor& color, qreal opacity) {
  if (color_ == color && opacity_ == opacity) return;
  color_ = color;
  opacity_ = opacity;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill = color_;
  // The opacity multiplies the colour's own alpha instead of replacing it: a half transparent
  // colour at opacity 0.5 is painted at 0.25.
  fill.setAlphaF(fill.alphaF() * opacity_);
  p.setBrush(fill);
  p.drawEllipse(QRectF(rect()));
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(12, 12);
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Eight steps of 80 milliseconds make one turn in 640 milliseconds.
    step_ = (step_ + 1) % 8;
    update();
  });
}

void Spinner::showEvent(QShowEvent* event) {
  // The timer runs only between the show and hide events, so a hidden spinner causes no wakeups.
  // It resumes at the step where it stopped.
  timer_.start();
  QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
  const MenuColors& c = colorsFor(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 8; ++i) {
    QColor color = c.secondary;
    // Adding 8 keeps the remainder from going negative when step_ is larger than i. At step 0 the
    // spokes rise from 0.25 at the top to full strength at the last one; at step 1 the top spoke
    // is the strongest, so the bright end moves clockwise by one spoke per tick.
    color.setAlphaF(0.25 + 0.75 * (((i - step_ + 8) % 8) / 7.0));
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    // The spoke ends at 5.2, and the round cap adds half of the 1.6 pen, which makes 6 and just
    // fits half of the 12 pixel widget. A longer or thicker spoke would be clipped.
    p.drawLine(QPointF(0, -2.6), QPointF(0, -5.2));
    p.rotate(45);
  }
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The divider colour is translucent, so the line blends with the background beneath it.
  p.fillRect(rect(), colorsFor(this).divider);
}

}  // namespace tiderun::app
