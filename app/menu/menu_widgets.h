// The building blocks of the menu window: colours of the two schemes, fonts,
// the symbols (painted, so the menu needs no icon theme and no SVG module),
// and the small custom widgets the pages are made of.
//
// Used by MenuBarView and its pages only. Widgets of the main thread. Every
// widget takes its colours from colorsFor(this): the scheme follows the
// palette the view sets on itself, so one palette change restyles the menu.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace tiderun::app {

struct MenuColors {
  bool dark = false;
  QColor window;     // the column's background
  QColor text;       // primary labels
  QColor secondary;  // captions, trailing texts, grey dots
  QColor tertiary;   // disabled labels
  QColor hover;      // row background under the pointer
  QColor divider;
  QColor control;  // plain button background
  QColor field;    // text field and picker background
  QColor accent;  // fills and icons
  QColor green;
  QColor orange;
  QColor red;
  QColor blue;
  // Text in the colours above, dark (or light) enough to read on `window`
  // at 4.5:1 or better.
  QColor accentText;
  QColor orangeText;
  QColor redText;
  QColor blueText;
  QColor toggleOff;  // an off switch's track, 3:1 or better on `window`

  static const MenuColors& lightScheme();
  static const MenuColors& darkScheme();
};

// The scheme of `widget`, read from the lightness of its window colour.
const MenuColors& colorsFor(const QWidget* widget);
// A palette that gives Qt's own controls (pickers, fields) the scheme.
QPalette paletteFor(const MenuColors& colors);

// The menu's face: a CJK sans face for every text, so Latin and Chinese
// letters share one design. Sizes in pixels.
QFont menuFont(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont menuMonoFont(int pixelSize, QFont::Weight weight = QFont::Normal);

enum class Symbol {
  plus,
  iphone,
  gearshape,
  power,
  arrowClockwise,
  docOnDoc,
  xmark,
  handRaised,
  pencil,
  xmarkCircle,
  chevronLeft,
  chevronRight,
  keyboard,
  folder,
  externalDriveCheckmark,
  exclamationTriangle,
};

// Draws `symbol` in `color` into `box` (a square works best).
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

// A label with a fixed face and colour role that wraps to the column width.
class MenuLabel : public QLabel {
  Q_OBJECT
 public:
  enum class Tone { primary, secondary, red, orange, blue };
  MenuLabel(const QString& text, int pixelSize, Tone tone = Tone::primary,
            QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
  void setTone(Tone tone);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyTone();
  Tone tone_;
};

// A one-line label that takes the width its layout gives it and shortens its
// text in the middle with "…" when the text does not fit (long hashes keep
// both ends readable). The full text is the tool tip.
class ElidedLabel : public MenuLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, int pixelSize, Tone tone = Tone::primary,
              QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

// One full-width clickable row: icon, title, optional trailing text (accented
// when emphasized), optional chevron. The background lightens on hover.
class CompactActionRow : public QAbstractButton {
  Q_OBJECT
 public:
  CompactActionRow(Symbol icon, const QString& title, QWidget* parent = nullptr);
  void setTrailing(const QString& trailing);
  void setShowsChevron(bool shows);
  void setEmphasized(bool emphasized);
  QString trailing() const { return trailing_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Symbol icon_;
  QString trailing_;
  bool showsChevron_ = false;
  bool emphasized_ = false;
  bool hovered_ = false;
};

// A small borderless icon button with a tool tip (the help text).
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  SymbolButton(Symbol symbol, const QString& help, QWidget* parent = nullptr);
  // Draws in this colour instead of the secondary one.
  void setTint(const QColor& color) { tint_ = color; }
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Symbol symbol_;
  QColor tint_;
  bool hovered_ = false;
};

// A push button in the menu's style.
class PillButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Kind { plain, prominent, destructive, destructiveText };
  PillButton(const QString& title, Kind kind = Kind::plain, bool small = false,
             QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
  bool small_;
  bool hovered_ = false;
};

// "‹ 返回": a chevron and a title in the accent colour.
class BackButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit BackButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// An on/off switch.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {34, 20}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A round dot of a given diameter, colour and opacity.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(int diameter, QWidget* parent = nullptr);
  void setColor(const QColor& color, qreal opacity = 1.0);
  QColor color() const { return color_; }
  qreal opacity() const { return opacity_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  qreal opacity_ = 1.0;
};

// A small indeterminate spinner; turns only while visible.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

// A one-pixel separator line.
class Divider : public QWidget {
  Q_OBJECT
 public:
  explicit Divider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tiderun::app
