#include "app/tray_icon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tiderun::app {
namespace {

// A rounded terminal frame with a ">_" prompt, in `ink` with an outline of
// `edge` so the glyph keeps its shape on either kind of panel.
QPixmap drawMenubar(int size) {
  QPixmap pixmap(size, size);
  if (pixmap.isNull()) return pixmap;
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal unit = size / 22.0;
  QPainterPath glyph;
  const QRectF frame(2 * unit, 3.5 * unit, 18 * unit, 15 * unit);
  glyph.addRoundedRect(frame, 3 * unit, 3 * unit);
  QPainterPath inner;
  inner.addRoundedRect(frame.adjusted(1.6 * unit, 1.6 * unit, -1.6 * unit, -1.6 * unit), 1.8 * unit,
                       1.8 * unit);
  glyph = glyph.subtracted(inner);
  QPainterPath prompt;
  prompt.moveTo(6 * unit, 8 * unit);
  prompt.lineTo(9.5 * unit, 11 * unit);
  prompt.lineTo(6 * unit, 14 * unit);
  QPainterPathStroker stroker;
  stroker.setWidth(1.8 * unit);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  glyph = glyph.united(stroker.createStroke(prompt));
  glyph.addRect(QRectF(11 * unit, 13.2 * unit, 5.5 * unit, 1.8 * unit));

  const QColor ink(0xf5, 0xf5, 0xf5);
  const QColor edge(0, 0, 0, 150);
  painter.setPen(QPen(edge, 1.2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(ink);
  painter.drawPath(glyph.simplified());
  return pixmap;
}

}  // namespace

std::optional<QIcon> MenuBarIcon::image() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  QIcon icon;
  for (int size : {16, 22, 32, 44, 64}) {
    QPixmap pixmap = drawMenubar(size);
    if (pixmap.isNull()) return std::nullopt;
    icon.addPixmap(pixmap);
  }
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
            // The context menu opens by itself for this reason; every other one, double click
            // included, calls the handler.
            if (reason == QSystemTrayIcon::Context) return;
            // Some tray hosts report no geometry; then the cursor position stands in for the
            // icon's.
            const QRect area = icon_->geometry();
            onActivate_(area.isValid() ? area.bottomLeft() : QCursor::pos());
          });
}

// The menu has no parent and setContextMenu() does not take ownership, so it is deleted here;
// icon_ goes afterwards as a child object.
TrayIcon::~TrayIcon() { delete contextMenu_; }

bool TrayIcon::show() {
  if (!trayAvailable()) return false;
  icon_->show();
  return true;
}

bool TrayIcon::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace tiderun::app
