// The app's entry: the launch sequence, the tray icon, the global hotkeys, the
// one-time onboarding and the agent notice watcher.
//
// Launch sequence (applicationDidFinishLaunching), in this order:
//  1. apply the stored theme ("macTheme") through AppearanceController;
//  2. serve the UI snapshot mode: when the command line asks for a snapshot,
//     the delegate answers with the exit status and the app ends. This comes
//     before anything that touches the daemon, the hotkeys or the settings:
//     a documentation render has no side effects;
//  3. unless "--preview": claim the single instance (a later launch hands its
//     command line to the running app, which brings its menu forward, and
//     ends), then start the daemon's supervision (wake observer, 15-second
//     monitor, a forced launch) and register the global hotkeys;
//  4. with "--preview": show the preview window, and with "--check-updates"
//     as well check for updates 2 seconds later;
//  5. otherwise: show the tray icon (or, without a tray, the menu window as an
//     ordinary window with a taskbar entry), ask once about full disk access,
//     and start the notice watcher with a HostClient of its own.
// Closing the last window never quits; only the menu's quit row and the
// snapshot mode end the app.
//
// The menu itself (the model, the popup window, the preview and the snapshot
// renderer) is handed in through AppShell, so this layer does not depend on
// how the menu is built.
//
// Main thread only. The delegate owns what it creates (Qt parent ownership).
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/global_hotkeys.h"

namespace tiderun::app {

class AgentNoticeWatcher;
class DesktopNotifications;
class HostSupervisor;
class HotkeyActions;
class SingleInstance;
class TrayIcon;

// What the delegate needs of the menu. Any of them may be empty.
struct AppShell {
  // The UI snapshot mode: the exit status when `arguments` ask for a
  // snapshot (after printing the file's path, or the failure), else nothing.
  std::function<std::optional<int>(const QStringList& arguments)> renderSnapshot;
  // Builds the preview window (on the settings page when asked); the
  // delegate titles, sizes and shows it.
  std::function<QWidget*(bool settingsPage)> makePreviewWindow;
  // Opens the menu window at a point of the screen, or closes it when open.
  std::function<void(QPoint)> toggleMenuAt;
  // Opens the menu window and brings it to the front.
  std::function<void()> bringMenuForward;
  // There is no tray: from now on the menu is an ordinary window (with a
  // taskbar entry, no pointer or keyboard grab) rather than a popup.
  std::function<void()> useWindowedMenu;
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  struct Options {
    QStringList arguments;   // the command line
    std::string socketPath;  // the daemon's socket; HostClient's default when empty
    // The supervisor to start; HostSupervisor::shared() when null.
    HostSupervisor* supervisor = nullptr;
    // The X display whose keys are grabbed; DISPLAY when empty.
    QString display;
    // The onboarding's alert; the real modal alert when empty.
    std::function<bool()> askFullDiskAccess;
    // Where the single-instance lock and socket live (SingleInstance);
    // beside the runtime directory's default when empty.
    QString instanceBase;
  };

  AppDelegate(AppShell shell, Options options, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence. Returns the exit status when the app must end now
  // (the snapshot mode), else nothing and the app runs.
  std::optional<int> applicationDidFinishLaunching();
  // Closing the preview window or an alert never quits.
  static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

  // Registers the three hotkeys with their fallbacks, logs the outcome and
  // stores the two labels.
  void installNewTerminalHotKey();
  void showPreviewWindow();
  void showFullDiskAccessOnboardingIfNeeded();

  QWidget* previewWindow() const { return previewWindow_; }
  AgentNoticeWatcher* agentNoticeWatcher() const { return agentNoticeWatcher_; }
  GlobalHotkeys* hotkeys() const { return hotkeys_; }
  HotkeyActions* hotkeyActions() const { return hotkeyActions_; }
  const std::optional<HotkeyRegistration>& hotkeyRegistration() const { return registration_; }
  TrayIcon* trayIcon() const { return trayIcon_; }
  SingleInstance* singleInstance() const { return singleInstance_; }

 private:
  bool has(const char* flag) const { return options_.arguments.contains(flag); }
  void installStatusItem();

  AppShell shell_;
  Options options_;
  QPointer<QWidget> previewWindow_;
  AgentNoticeWatcher* agentNoticeWatcher_ = nullptr;
  DesktopNotifications* notifications_ = nullptr;
  GlobalHotkeys* hotkeys_ = nullptr;
  HotkeyActions* hotkeyActions_ = nullptr;
  TrayIcon* trayIcon_ = nullptr;
  SingleInstance* singleInstance_ = nullptr;
  std::optional<HotkeyRegistration> registration_;
};

}  // namespace tiderun::app
