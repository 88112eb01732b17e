// The app's place in the panel: a tray icon that opens the menu window.
//
// The icon is the "menubar" image, a terminal prompt drawn in the style of a
// template image (one colour, alpha for shape): near-black for a light panel,
// near-white for a dark one, chosen from the desktop's palette. It is drawn
// for the size and device pixel ratio the tray asks for, so it stays sharp at
// 2x. When it cannot be drawn the desktop theme's terminal icon stands in. A click (left or middle) calls the
// given handler with the point under the icon, where the menu window opens;
// the context menu offers the same window.
//
// Without a tray host the icon cannot show; the app then opens the menu
// window as an ordinary window instead (see AppDelegate).
//
// Main thread only.
#pragma once

#include <QIcon>
#include <QPalette>
#include <QObject>
#include <QPoint>
#include <functional>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace tiderun::app {

struct MenuBarIcon {
  enum class Panel { light, dark };
  // A dark desktop palette means a dark panel.
  static Panel panelFor(const QPalette& desktop);
  // The "menubar" image for `panel` (the desktop's by default), marked as a
  // mask (template) image; nothing when no image can be drawn (no GUI).
  static std::optional<QIcon> image(std::optional<Panel> panel = std::nullopt);
  // image(), else the theme's terminal icon.
  static QIcon iconOrFallback();
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // `onActivate` receives the screen point where the menu should open.
  explicit TrayIcon(std::function<void(QPoint)> onActivate, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Shows the icon; false when no tray host is there.
  bool show();
  static bool trayAvailable();

  QSystemTrayIcon* icon() const { return icon_; }

 private:
  std::function<void(QPoint)> onActivate_;
  QSystemTrayIcon* icon_;
  QMenu* contextMenu_;
};

}  // namespace tiderun::app
