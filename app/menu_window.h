// The tray popup: a frameless 310-pixel window holding one MenuBarView.
//
// The shell creates one MenuWindow for the app's AppModel and opens it from
// the tray icon:
//
//   auto* model = new AppModel(kit::HostClient(kit::HostClient::defaultSocketPath()));
//   auto* menu = new MenuWindow(model);
//   QObject::connect(tray, &QSystemTrayIcon::activated, menu,
//                    [=] { menu->toggle(QCursor::pos()); });
//
// It behaves like a menu: it closes when the user clicks elsewhere or presses
// Escape, and a click on the tray icon that closed it does not open it again
// at once. Its height follows the content (see MenuWindowContentSizer); it is
// placed next to the anchor point on that point's screen, below it for a top
// panel and above it for a bottom one. Main thread.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QWidget>

#include "app/app_model.h"
#include "app/menu_bar_view.h"

namespace tiderun::app {

class MenuWindow : public QWidget {
  Q_OBJECT
 public:
  // The model is not owned; it must outlive the window (or be its child).
  explicit MenuWindow(AppModel* model, QWidget* parent = nullptr);

  MenuBarView* view() const { return view_; }

  // Opens the window beside `anchor` (global coordinates, usually the pointer
  // at the tray click).
  void showAt(const QPoint& anchor);
  // Opens it at `anchor`, or closes it when it is open.
  void toggle(const QPoint& anchor);

 protected:
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  MenuBarView* view_;
  QElapsedTimer sinceHidden_;
};

}  // namespace tiderun::app
