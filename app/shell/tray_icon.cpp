/*
 * Draws the panel icon as vector shapes and ties its clicks to one handler. MenuBarIcon picks the
 * ink from a palette and puts it into an icon engine, which paints the glyph anew for the size
 * requested. TrayIcon gives that icon to the system tray and routes clicks and the menu entry to
 * onActivate_, with a screen point. The ink is fixed when the icon is made, so a later palette
 * change needs a new icon.
 */
#include "app/shell/tray_icon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/shell/appearance_controller.h"

namespace tiderun::app {
namespace {

// The glyph: a rounded terminal frame with a ">_" prompt, as one path on a
// 22-unit grid.
QPainterPath menubarGlyph(qreal side) {
  // All measures scale with this: a side of 44 gives a unit of 2, and the frame becomes 36 by 30
  // at (4, 7).
  const qreal unit = side / 22.0;
  QPainterPath glyph;
  const QRectF frame(2 * unit, 3.5 * unit, 18 * unit, 15 * unit);
  glyph.addRoundedRect(frame, 3 * unit, 3 * unit);
  QPainterPath inner;
  inner.addRoundedRect(frame.adjusted(1.6 * unit, 1.6 * unit, -1.6 * unit, -1.6 * unit), 1.8 * unit,
                       1.8 * unit);
  // Cutting the smaller rectangle out leaves a ring 1.6 units thick.
  glyph = glyph.subtracted(inner);
  QPainterPath prompt;
  prompt.moveTo(6 * unit, 8 * unit);
  prompt.lineTo(9.5 * unit, 11 * unit);
  prompt.lineTo(6 * unit, 14 * unit);
  QPainterPathStroker stroker;
  stroker.setWidth(1.8 * unit);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  // The prompt is turned into the outline of its stroke because paint() fills without a pen; the
  // bare open line would be filled as a triangle.
  glyph = glyph.united(stroker.createStroke(prompt));
  glyph.addRect(QRectF(11 * unit, 13.2 * unit, 5.5 * unit, 1.8 * unit));
  return glyph.simplified();
}

QColor inkFor(MenuBarIcon::Panel panel) {
  // Solid ink, the way panel icons are drawn: near-black on a light panel,
  // near-white on a dark one.
  return panel == MenuBarIcon::Panel::light ? QColor(0x1d, 0x1d, 0x1f) : QColor(0xf5, 0xf5, 0xf7);
}

// Draws the glyph for the size and device pixel ratio asked, so the icon is
// sharp at 1x and at 2x rather than a scaled bitmap.
class MenubarIconEngine : public QIconEngine {
 public:
  explicit MenubarIconEngine(MenuBarIcon::Panel panel) : panel_(panel) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    // The glyph stays square and centred: a 30 by 22 area gives a side of 22 and a shift of 4 to
    // the right.
    const qreal side = std::min(rect.width(), rect.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.x() + (rect.width() - side) / 2.0,
                       rect.y() + (rect.height() - side) / 2.0);
    QColor ink = inkFor(panel_);
    if (mode == QIcon::Disabled) ink.setAlphaF(0.45);
    painter->setPen(Qt::NoPen);
    painter->setBrush(ink);
    painter->drawPath(menubarGlyph(side));
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    QPixmap pixmap(size * scale);
    // An empty size gives a null pixmap, which a painter cannot draw on.
    if (pixmap.isNull()) return pixmap;
    pixmap.fill(Qt::transparent);
    {
      QPainter painter(&pixmap);
      paint(&painter, QRect(QPoint(), pixmap.size()), mode, state);
    }
    // Set only after painting, so that paint() works in real pixels. For 22 by 22 at scale 2 it
    // fills 44 by 44; with the ratio set earlier, the painter would scale the glyph up a second
    // time.
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {44, 44}, {48, 48}, {64, 64}};
  }

  QIconEngine* clone() const override { return new MenubarIconEngine(panel_); }
  QString key() const override { return QStringLiteral("tiderun-menubar"); }

 private:
  MenuBarIcon::Panel panel_;
};

}  // namespace

MenuBarIcon::Panel MenuBarIcon::panelFor(const QPalette& desktop) {
  // Lightness runs from 0 to 255, so 128 is the first value that counts as light.
  return desktop.color(QPalette::Window).lightness() < 128 ? Panel::dark : Panel::light;
}

std::optional<QIcon> MenuBarIcon::image(std::optional<Panel> panel) {
  // Pixmaps need a GUI application, so a plain QCoreApplication, or none, gives no image.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  // The desktop's own palette, not the menu's forced appearance.
  QIcon icon(new MenubarIconEngine(panel.value_or(panelFor(AppearanceController::systemPalette()))));
  icon.setIsMask(true);
  return icon;
}

QIcon MenuBarIcon::iconOrFallback() {
  if (auto icon = image()) return *icon;
  return QIcon::fromTheme("utilities-terminal");
}

TrayIcon::TrayIcon(std::function<void(QPoint)> onActivate, QObject* parent)
    : QObject(parent),
      onActivate_(std::move(onActivate)),
      icon_(new QSystemTrayIcon(MenuBarIcon::iconOrFallback(), this)),
      contextMenu_(new QMenu) {
  icon_->setToolTip("Lumenfold");
  QAction* open = contextMenu_->addAction("打开 Lumenfold");
  connect(open, &QAction::triggered, this, [this] { onActivate_(QCursor::pos()); });
  icon_->setContextMenu(contextMenu_);
  connect(icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // This click already brings up the context menu, so the window must not open as well.
            if (reason == QSystemTrayIcon::Context) return;
            const QRect area = icon_->geometry();
            // Some platforms report no geometry for the icon, and the cursor then stands in. An
            // icon 22 pixels square at (100, 0) gives (100, 21).
            onActivate_(area.isValid() ? area.bottomLeft() : QCursor::pos());
          });
}

// The menu has no parent and setContextMenu() does not take ownership, so it is deleted by hand;
// icon_ is a child object and goes with the QObject base.
TrayIcon::~TrayIcon() { delete contextMenu_; }

bool TrayIcon::show() {
  if (!trayAvailable()) return false;
  icon_->show();
  return true;
}

bool TrayIcon::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace tiderun::app
