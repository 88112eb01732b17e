// The tray application. For now it only keeps the daemon running: it watches
// for wakes from sleep, starts the 15-second monitor and launches the daemon
// it carries unless one already answers. The menu comes later.
#include <QApplication>
#include <QTextStream>

#include "app/host_supervisor.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Without a menu there is no window to close; the app runs until it is
  // ended, and the daemon follows it within 10 seconds once registered.
  QApplication::setQuitOnLastWindowClosed(false);

  using tiderun::app::HostNotifications;
  // Until the menu shows them, the two notifications go to standard error.
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStateChanged,
                   [] { QTextStream(stderr) << "host state changed\n"; });
  QObject::connect(HostNotifications::instance(), &HostNotifications::tiderunHostStartupFailed,
                   [](const QString& message) {
                     QTextStream(stderr) << "host start-up failed: " << message << "\n";
                   });

  auto& supervisor = tiderun::app::HostSupervisor::shared();
  supervisor.observeWake();
  supervisor.startMonitor();
  supervisor.ensureRunning(/*force=*/true);
  return app.exec();
}
