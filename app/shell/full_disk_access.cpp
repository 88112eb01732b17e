#include "app/shell/full_disk_access.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace tiderun::app {

const QString& FullDiskAccess::settingsURL() {
  static const QString url =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  return url;
}

QStringList FullDiskAccess::probePaths(const QString& home) {
  return {home + "/Library/Safari/History.db", home + "/Library/Mail",
          home + "/Library/Messages/chat.db"};
}

bool FullDiskAccess::isGranted(const QString& home,
                               const std::function<bool(const QString&)>& readable) {
  for (const QString& path : probePaths(home)) {
    if (readable(path)) return true;
  }
  return false;
}

bool FullDiskAccess::isGranted() {
#ifdef Q_OS_MACOS
  return isGranted(QDir::homePath(), [](const QString& path) {
    QFileInfo info(path);
    return info.exists() && info.isReadable();
  });
#else
  return true;
#endif
}

bool FullDiskAccess::openSettings() {
#ifdef Q_OS_MACOS
  return QDesktopServices::openUrl(QUrl(settingsURL()));
#else
  return false;
#endif
}

bool FullDiskAccessOnboarding::runIfNeeded(QSettings& settings) const {
  if (settings.value(kFullDiskAccessShownKey, false).toBool()) return false;
  // Recorded before anything is shown, so the question comes at most once
  // even when the app is ended while the alert is up.
  settings.setValue(kFullDiskAccessShownKey, true);
  settings.sync();
  if (isGranted()) return false;
  if (ask && ask()) openSettings();
  return true;
}

bool FullDiskAccessOnboarding::showAlert() {
  QMessageBox alert;
  alert.setIcon(QMessageBox::Information);
  alert.setText("开启完全磁盘访问权限");
  alert.setInformativeText(
      "Lumenfold 通过 tmux 运行你的终端会话。要访问桌面、文稿、下载和外置磁盘，请在系统设置中给 "
      "Lumenfold 开启「完全磁盘访问权限」。只需设置一次。");
  QPushButton* open = alert.addButton("打开系统设置", QMessageBox::AcceptRole);
  alert.addButton("稍后", QMessageBox::RejectRole);
  alert.setDefaultButton(open);
  alert.raise();
  alert.activateWindow();
  alert.exec();
  return alert.clickedButton() == open;
}

}  // namespace tiderun::app
