#include "app/shell/app_delegate.h"

#include <syslog.h>

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include "app/shell/agent_notice_watcher.h"
#include "app/shell/appearance_controller.h"
#include "app/shell/desktop_notifications.h"
#include "app/shell/full_disk_access.h"
#include "app/shell/hotkey_actions.h"
#include "app/shell/single_instance.h"
#include "app/shell/tray_icon.h"
#include "app/shell/update_controller.h"
#include "app/supervise/host_supervisor.h"
#include "kit/host_client.h"

namespace tiderun::app {
namespace {

// One line to the system log and to standard error, where the app's other
// launch messages go.
void logLine(const QString& line) {
  QTextStream(stderr) << line << "\n";
  syslog(LOG_INFO, "%s", line.toUtf8().constData());
}

}  // namespace

AppDelegate::AppDelegate(AppShell shell, Options options, QObject* parent)
    : QObject(parent), shell_(std::move(shell)), options_(std::move(options)) {
  if (options_.socketPath.empty()) options_.socketPath = kit::HostClient::defaultSocketPath();
}

AppDelegate::~AppDelegate() { delete previewWindow_.data(); }

std::optional<int> AppDelegate::applicationDidFinishLaunching() {
  QSettings settings;
  const QVariant theme = settings.value("macTheme");
  AppearanceController::apply(theme.isValid() ? std::optional<QString>(theme.toString())
                                              : std::nullopt);

  // A snapshot is served before anything touches the daemon, the hotkeys or
  // the stored settings.
  if (shell_.renderSnapshot) {
    if (std::optional<int> status = shell_.renderSnapshot(options_.arguments)) return status;
  }

  if (!has("--preview")) {
    const QString base = options_.instanceBase.isEmpty()
                             ? SingleInstance::defaultBase(QFileInfo(QString::fromStdString(
                                                               options_.socketPath))
                                                               .path())
                             : options_.instanceBase;
    singleInstance_ = new SingleInstance(base, this);
    if (!singleInstance_->claim()) {
      // The running app takes over; this launch registers nothing, shows
      // nothing and leaves the shared daemon alone.
      if (SingleInstance::handOver(base, options_.arguments)) {
        logLine("Lumenfold is already running; its menu was brought forward");
        return 0;
      }
      logLine("Lumenfold is already running but did not answer");
      return 1;
    }
    connect(singleInstance_, &SingleInstance::activated, this, [this] {
      if (shell_.bringMenuForward) shell_.bringMenuForward();
    });

    HostSupervisor& supervisor =
        options_.supervisor ? *options_.supervisor : HostSupervisor::shared();
    supervisor.observeWake();
    supervisor.startMonitor();
    supervisor.ensureRunning(/*force=*/true);
    installNewTerminalHotKey();
  }

  if (has("--preview")) {
    showPreviewWindow();
    if (has("--check-updates")) {
      QTimer::singleShot(2000, this, [] { UpdateController::shared().checkForUpdates(); });
    }
    return std::nullopt;
  }

  // The app has no Dock entry to hide on this desktop; its place is the tray.
  installStatusItem();
  showFullDiskAccessOnboardingIfNeeded();
  notifications_ = new DesktopNotifications(QDBusConnection::sessionBus(), this);
  if (shell_.bringMenuForward) {
    connect(notifications_, &DesktopNotifications::defaultActionInvoked, this,
            [this] { shell_.bringMenuForward(); });
  }
  agentNoticeWatcher_ =
      new AgentNoticeWatcher(kit::HostClient(options_.socketPath), notifications_, this);
  // One line when the watcher first reaches the daemon: from then on new
  // notices are announced (what it lists before is only recorded as seen).
  auto primed = std::make_shared<QMetaObject::Connection>();
  *primed = connect(agentNoticeWatcher_, &AgentNoticeWatcher::pollFinished, this,
                    [primed](bool reachedHost) {
                      if (!reachedHost) return;
                      QObject::disconnect(*primed);
                      logLine("agent notices: watching");
                    });
  agentNoticeWatcher_->start();
  return std::nullopt;
}

void AppDelegate::installNewTerminalHotKey() {
  if (!hotkeys_) {
    hotkeys_ = new GlobalHotkeys(options_.display, this);
    hotkeyActions_ = new HotkeyActions(options_.socketPath, this);
    connect(hotkeys_, &GlobalHotkeys::hotkeyPressed, hotkeyActions_, &HotkeyActions::dispatch);
  }
  registration_ = RegisterAppHotkeys([this](uint32_t number, char key, HotkeyModifiers modifiers) {
    return hotkeys_->registerHotkey(number, key, modifiers);
  });
  logLine(registration_->logLine());
  QSettings settings;
  settings.setValue(kCloseSessionHotkeyLabelKey, registration_->closeLabel);
  settings.setValue(kRenameSessionHotkeyLabelKey, registration_->renameLabel);
  settings.sync();
}

void AppDelegate::showPreviewWindow() {
  if (!shell_.makePreviewWindow) return;
  QWidget* window = shell_.makePreviewWindow(has("--preview-settings"));
  if (!window) return;
  window->setWindowTitle("Lumenfold — UI Preview");
  window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint);
  // Closing hides the window; it stays for the life of the delegate.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->adjustSize();
  window->setFixedWidth(310);
  window->resize(310, std::max(1, window->sizeHint().height()));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  window->show();
  window->raise();
  window->activateWindow();
  previewWindow_ = window;
}

void AppDelegate::showFullDiskAccessOnboardingIfNeeded() {
  QSettings settings;
  FullDiskAccessOnboarding onboarding;
  onboarding.ask = options_.askFullDiskAccess ? options_.askFullDiskAccess
                                              : &FullDiskAccessOnboarding::showAlert;
  onboarding.runIfNeeded(settings);
}

void AppDelegate::installStatusItem() {
  trayIcon_ = new TrayIcon(
      [this](QPoint at) {
        if (shell_.toggleMenuAt) shell_.toggleMenuAt(at);
      },
      this);
  // Without a tray host (GNOME's default) the menu lives in an ordinary
  // window with a taskbar entry, opened at launch; starting the app again or
  // clicking a notification brings it back.
  if (!trayIcon_->show()) {
    if (shell_.useWindowedMenu) shell_.useWindowedMenu();
    if (shell_.bringMenuForward) shell_.bringMenuForward();
  }
}

}  // namespace tiderun::app
