// Full disk access and the one-time question about it.
//
// On macOS the daemon's sessions can reach the desktop, documents, downloads
// and external disks only once the user grants the app full disk access in the
// system settings; the app asks once per user account at launch. Linux has no
// such permission, so isGranted() always holds there and the question never
// comes; the check itself is kept (and tested) with an injected file test.
//
// Main thread only (the onboarding shows a modal alert).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>

namespace tiderun::app {

class FullDiskAccess {
 public:
  // The system settings pane for full disk access.
  static const QString& settingsURL();

  // Files that only a process with full disk access can read, in the order
  // they are tried, under `home`.
  static QStringList probePaths(const QString& home);
  // True when any probe path under `home` is readable by `readable`.
  static bool isGranted(const QString& home, const std::function<bool(const QString&)>& readable);
  // This platform's answer: the probe files on macOS, always true elsewhere.
  static bool isGranted();

  // Opens settingsURL() on macOS; elsewhere there is no such pane and it
  // returns false.
  static bool openSettings();
};

// The user-defaults key that records that the question was asked.
inline constexpr char kFullDiskAccessShownKey[] = "onboarding.fullDiskAccessShown";

// What the onboarding needs of its surroundings; tests replace the alert.
struct FullDiskAccessOnboarding {
  std::function<bool()> isGranted = [] { return FullDiskAccess::isGranted(); };
  // Shows the alert; true when it ended with "打开系统设置".
  std::function<bool()> ask;
  std::function<void()> openSettings = [] { FullDiskAccess::openSettings(); };

  // Asks at most once per user account: marks the question as asked before
  // anything is shown, then asks only when access is missing. Returns true
  // when the alert was shown.
  bool runIfNeeded(QSettings& settings) const;

  // The modal alert with "开启完全磁盘访问权限" and its two buttons.
  static bool showAlert();
};

}  // namespace tiderun::app
