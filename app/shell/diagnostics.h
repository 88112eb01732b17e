// The diagnostic report for support: a plain-text file in the log directory,
// shown in the file manager.
//
// The report gathers the system and app versions, the daemon's version and
// relay configuration, a live check of the session engine (tmux: the carried
// copy's version, a throw-away server starting a detached login shell, and
// the system copies), the last 500 lines of today's host log, and the two
// newest crash reports of tmux or of this product. Nothing fails visibly:
// every part that cannot be had is replaced by a text saying so.
//
// Child processes run by absolute path with an argument list, never through a
// shell, with TMUX emptied (so a probe started from inside a tmux session does
// not refuse to nest), output and errors in one pipe, and at most 10 seconds
// each.
//
// Threads: collect() blocks for up to two daemon calls (8 seconds each) and
// six child processes (10 seconds each) and may run on any thread.
// openLogFolder() runs it on a background thread and writes and reveals the
// report back on the main thread, so the menu stays responsive meanwhile.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/supervise/host_launcher.h"

namespace tiderun::app {

// Where this platform keeps the user's crash reports, and their extension.
struct CrashReportPlace {
  QString directory;
  QString extension;

  // macOS: ~/Library/Logs/DiagnosticReports, "ips". Linux: the crash
  // reporter's /var/crash, "crash" (the reports there name the user's id).
  static CrashReportPlace current();
};

class DiagnosticLogExporter {
 public:
  struct Options {
    HostPlaces places;              // bundle, state directory, socket
    CrashReportPlace crashReports;  // where crash reports are looked for
    QString appShortVersion;        // "?" when empty
    QString appBuildVersion;        // "?" when empty
    // The login shell the engine probe starts detached.
    QString probeShell;
    QStringList systemTmuxCandidates = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                        "/usr/bin/tmux"};
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  };

  explicit DiagnosticLogExporter(Options options) : options_(std::move(options)) {}
  // The app's exporter: its bundle, the default socket, the platform's crash
  // reports and the app's version.
  static DiagnosticLogExporter forApp();

  // Writes a new report in the background, then reveals it with `reveal` on
  // `receiver`'s thread (the file manager by default). Returns at once.
  void openLogFolder(QObject* receiver,
                     std::function<void(const QString& reportPath)> reveal = {}) const;
  // Builds and writes the report now; returns its path (also when writing
  // failed). Blocks.
  QString writeReport() const;
  // The report's text. Blocks.
  QString collect() const;

  QString logDirectory() const { return options_.places.logDirectory(); }
  QString todaysHostLog() const;

  QString appVersion() const;
  QStringList relaySummary() const;
  QStringList tmuxProbe() const;
  QString logTail() const;
  QStringList crashReports() const;
  std::optional<QString> bundledTmuxURL() const;

  // Runs `executable` with `arguments`: "exit N" or "崩溃 signal N", then
  // "｜" and the trimmed output when there is any; "启动失败：…" or "超时".
  static QString run(const QString& executable, const QStringList& arguments,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Shows `path` in the file manager: the desktop's file manager service when
  // it runs (the file selected), else its folder through QDesktopServices.
  static void revealInFileManager(const QString& path);

 private:
  Options options_;
};

}  // namespace tiderun::app
