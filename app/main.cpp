// The tray application: it keeps the daemon it carries running, sits in the
// panel with the menu window, grabs the global hotkeys and turns agent notices
// into notifications. AppDelegate runs the launch sequence; this file only
// builds the application object and hands the delegate the menu.
#include <QApplication>
#include <QTextStream>

#include "app/app_delegate.h"
#include "app/host_launcher.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The settings (theme, hotkey labels, onboarding) live under these names.
  QCoreApplication::setOrganizationName("Tiderun");
  QCoreApplication::setApplicationName("TiderunApp");
  QCoreApplication::setApplicationVersion(TIDERUN_APP_VERSION);
  QApplication::setQuitOnLastWindowClosed(
      tiderun::app::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

  using tiderun::app::HostNotifications;
  // The two notifications also go to standard error, for whoever runs the app
  // from a terminal.
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStateChanged,
                   [] { QTextStream(stderr) << "host state changed\n"; });
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStartupFailed,
                   [](const QString& message) {
                     QTextStream(stderr) << "host start-up failed: " << message << "\n";
                   });

  tiderun::app::AppShell shell;
  tiderun::app::AppDelegate delegate(std::move(shell),
                                     {.arguments = QCoreApplication::arguments()});
  if (std::optional<int> status = delegate.applicationDidFinishLaunching()) return *status;
  return app.exec();
}
