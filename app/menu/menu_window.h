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
// As a popup (with a tray) it behaves like a menu: it closes when the user
// clicks elsewhere or presses Escape, and a click on the tray icon that closed
// it does not open it again at once. It is placed next to the anchor point on
// that point's screen, below it for a top panel and above it for a bottom one.
//
// As a window (no tray on this desktop) it is an ordinary titled window with a
// taskbar entry that grabs neither keyboard nor pointer, so the global
// hotkeys keep working while it is open; showing it again raises it where it
// is (restored when minimised).
//
// Its height follows the content either way (see MenuWindowContentSizer).
// Main thread.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QWidget>

#include "app/menu/menu_bar_view.h"
#include "app/model/app_model.h"

namespace tiderun::app {

class MenuWindow : public QWidget {
  Q_OBJECT
 public:
  // The model is not owned; it must outlive the window (or be its child).
  enum class Mode { popup, window };

  explicit MenuWindow(AppModel* model, QWidget* parent = nullptr, Mode mode = Mode::popup);

  MenuBarView* view() const { return view_; }
  Mode mode() const { return mode_; }

  // Opens the window beside `anchor` (global coordinates, usually the pointer
  // at the tray click).
  void showAt(const QPoint& anchor);
  // Opens it at `anchor`, or closes it when it is open.
  void toggle(const QPoint& anchor);

 protected:
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Mode mode_;
  MenuBarView* view_;
  QElapsedTimer sinceHidden_;
  bool placed_ = false;
};

}  // namespace tiderun::app
