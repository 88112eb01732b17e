// The tray application: it keeps the daemon it carries running, sits in the
// panel with the menu window, grabs the global hotkeys and turns agent notices
// into notifications. AppDelegate runs the launch sequence; this file builds
// the application object and the menu and hands the delegate the menu's
// pieces.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <cstdio>
#include <string_view>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_window.h"
#include "app/menu/ui_snapshot.h"
#include "app/model/app_model.h"
#include "app/shell/app_delegate.h"
#include "app/shell/appearance_controller.h"
#include "app/shell/diagnostics.h"
#include "app/shell/full_disk_access.h"
#include "app/shell/tray_icon.h"
#include "app/shell/update_controller.h"
#include "app/supervise/host_launcher.h"
#include "kit/host_client.h"

namespace {

using namespace tiderun::app;

// The settings page's helpers are the shell's controllers.
void useShellServices(MenuBarView* view) {
  MenuBarView::Services services = view->services();
  services.applyAppearance = [](const QString& raw) { AppearanceController::apply(raw); };
  services.checkForUpdates = [] { UpdateController::shared().checkForUpdates(); };
  services.openLogFolder = [] { DiagnosticLogExporter::forApp().openLogFolder(qApp); };
  services.openFullDiskAccessSettings = [] { FullDiskAccess::openSettings(); };
  view->setServices(std::move(services));
}

// Where the menu opens when nothing points at a place: under the tray icon
// when there is one, else at the top right of the primary screen.
QPoint menuAnchor(const AppDelegate& delegate) {
  if (delegate.trayIcon() && delegate.trayIcon()->icon()->isVisible()) {
    const QRect area = delegate.trayIcon()->icon()->geometry();
    if (area.isValid()) return area.bottomLeft();
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    return screen->availableGeometry().topRight();
  }
  return {};
}

constexpr const char* kUsage =
    "Usage: tiderun-app [options]\n"
    "\n"
    "Runs the Lumenfold tray app: it keeps the local service running, shows the\n"
    "menu and registers the global hotkeys. Starting it again while it runs\n"
    "brings its menu forward.\n"
    "\n"
    "Options:\n"
    "  --ui-snapshot <png>  draw one page of the menu with sample data into <png>\n"
    "                       and exit; touches neither the service nor the settings\n"
    "  --theme <theme>      with --ui-snapshot: system (drawn light), light or dark\n"
    "  --page <page>        with --ui-snapshot: settings, shortcuts or pair\n"
    "                       (anything else draws the home page)\n"
    "  --preview            show the menu with sample data in a window\n"
    "  --preview-settings   with --preview: open on the settings page\n"
    "  --check-updates      with --preview: check for updates 2 seconds later\n"
    "  -h, --help           print this help and exit\n";

// "--help" is answered before anything else, display or not.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  QApplication app(argc, argv);
  // The settings (theme, hotkey labels, onboarding) live under these names.
  QCoreApplication::setOrganizationName("Tiderun");
  QCoreApplication::setApplicationName("TiderunApp");
  QCoreApplication::setApplicationVersion(TIDERUN_APP_VERSION);
  QApplication::setQuitOnLastWindowClosed(
      AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

  // The two notifications also go to standard error, for whoever runs the app
  // from a terminal.
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStateChanged,
                   [] { QTextStream(stderr) << "host state changed\n"; });
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStartupFailed,
                   [](const QString& message) {
                     QTextStream(stderr) << "host start-up failed: " << message << "\n";
                   });

  // The menu's model and window are made only when the app runs as the tray
  // app (not for a snapshot or the preview), and live as long as it does.
  AppModel* model = nullptr;
  MenuWindow* menu = nullptr;
  MenuWindow::Mode menuMode = MenuWindow::Mode::popup;
  AppDelegate* delegatePtr = nullptr;
  auto ensureMenu = [&]() -> MenuWindow* {
    if (!menu) {
      model = new AppModel(tiderun::kit::HostClient(tiderun::kit::HostClient::defaultSocketPath()),
                           std::nullopt, &app);
      menu = new MenuWindow(model, nullptr, menuMode);
      useShellServices(menu->view());
      QObject::connect(&app, &QCoreApplication::aboutToQuit, menu, &QObject::deleteLater);
    }
    return menu;
  };

  AppShell shell;
  shell.renderSnapshot = &RunUiSnapshotCommand;
  shell.makePreviewWindow = [](bool settingsPage) -> QWidget* {
    auto* window = new PreviewWindow(settingsPage ? MenuPage::settings : MenuPage::home);
    useShellServices(window->view());
    return window;
  };
  shell.toggleMenuAt = [&](QPoint at) { ensureMenu()->toggle(at); };
  shell.useWindowedMenu = [&] {
    if (!menu) menuMode = MenuWindow::Mode::window;
  };
  shell.bringMenuForward = [&] {
    MenuWindow* window = ensureMenu();
    window->showAt(menuAnchor(*delegatePtr));
    window->raise();
    window->activateWindow();
  };

  AppDelegate delegate(std::move(shell), {.arguments = QCoreApplication::arguments()});
  delegatePtr = &delegate;
  if (std::optional<int> status = delegate.applicationDidFinishLaunching()) return *status;
  return app.exec();
}
