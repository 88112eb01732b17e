#include "app/menu/menu_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>
#include <QVBoxLayout>

namespace tiderun::app {

MenuWindow::MenuWindow(AppModel* model, QWidget* parent, Mode mode)
    : QWidget(parent, mode == Mode::popup
                          ? Qt::WindowFlags(Qt::Popup | Qt::FramelessWindowHint)
                          : Qt::WindowFlags(Qt::Window | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint |
                                            Qt::WindowMinimizeButtonHint)),
      mode_(mode) {
  setWindowTitle(QStringLiteral("Lumenfold"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new MenuBarView(model, this);
  layout->addWidget(view_);
  setFixedWidth(MenuBarView::kWidth);
}

void MenuWindow::showAt(const QPoint& anchor) {
  if (mode_ == Mode::window) {
    const int height = view_->fittingHeight();
    if (!isVisible()) {
      resize(MenuBarView::kWidth, height);
      // First time: the top right of the screen, where a tray menu would be.
      if (!placed_) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
          const QRect area = screen->availableGeometry();
          move(area.right() - MenuBarView::kWidth - 24, area.top() + 24);
        }
        placed_ = true;
      }
    }
    // Minimised, or unmapped behind Qt's back (window managers unmap iconic
    // windows): map it afresh where it was.
    if (isVisible() && windowHandle() && !windowHandle()->isExposed()) hide();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    return;
  }
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const int height = view_->fittingHeight();
  resize(MenuBarView::kWidth, height);
  QPoint pos(anchor.x() - MenuBarView::kWidth / 2, anchor.y() + 6);
  if (screen) {
    const QRect area = screen->availableGeometry();
    // A tray at the bottom of the screen: open upwards.
    if (anchor.y() > area.center().y()) pos.setY(anchor.y() - height - 6);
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
  if (mode_ == Mode::window) {
    showAt(anchor);
    return;
  }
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
  if (event->key() == Qt::Key_Escape && mode_ == Mode::popup) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tiderun::app
