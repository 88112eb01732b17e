/*
 * Hosts the menu view in a frameless popup, sized to its content and kept within the anchor's
 * screen. toggle() hides a visible popup and otherwise goes through showAt(), unless the last hide
 * was under 250 ms ago. hideEvent() restarts that clock however the popup was closed.
 */
#include "app/menu_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace tiderun::app {

MenuWindow::MenuWindow(AppModel* model, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("Lumenfold"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new MenuBarView(model, this);
  layout->addWidget(view_);
  setFixedWidth(MenuBarView::kWidth);
}

void MenuWindow::showAt(const QPoint& anchor) {
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const int height = view_->fittingHeight();
  resize(MenuBarView::kWidth, height);
  QPoint pos(anchor.x() - MenuBarView::kWidth / 2, anchor.y() + 6);
  if (screen) {
    const QRect area = screen->availableGeometry();
    // A tray at the bottom of the screen: open upwards.
    if (anchor.y() > area.center().y()) pos.setY(anchor.y() - height - 6);
    // std::clamp needs its low bound not above its high one; std::max ensures that on an area
    // narrower than the window, where the left edge wins. With width 310, an area from 0 to 1919
    // and an anchor at x 1900, x starts as 1745 and ends as 1605.
    pos.setX(std::clamp(pos.x(), area.left() + 4,
                        std::max(area.left() + 4, area.right() - MenuBarView::kWidth - 4)));
    pos.setY(std::clamp(pos.y(), area.top(), std::max(area.top(), area.bottom() - height)));
  }
  move(pos);
  show();
  raise();
  activateWindow();
}

void MenuWindow::toggle(const QPoint& anchor) {
  if (isVisible()) {
    hide();
    return;
  }
  // The click on the tray icon that closed the popup arrives here right after.
  if (sinceHidden_.isValid() && sinceHidden_.elapsed() < 250) return;
  showAt(anchor);
}

void MenuWindow::hideEvent(QHideEvent* event) {
  sinceHidden_.start();
  QWidget::hideEvent(event);
}

void MenuWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tiderun::app
