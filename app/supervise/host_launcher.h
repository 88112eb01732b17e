// Starting the daemon the app carries, and telling the app what happened.
//
// HostLauncher is a set of stateless operations used by HostSupervisor (and
// later the diagnostic report): probe the daemon with "state.get", start
// <bundle>/Contents/Helpers/TiderunHost with the relay settings of relay.env in
// its environment and its output appended to today's host log, wait for it to
// answer, retry twice, and register the app's process id with it so that the
// daemon stops by itself within 10 seconds of the app going away.
//
// Threads: the blocking pieces (launchWork, probeNow and the socket calls in
// them) run on the launcher's own thread pool; the asynchronous entry points
// take a receiver and deliver their result on that receiver's thread (the main
// thread) through a queued call, dropped when the receiver is gone. The two
// notifications are signals of HostNotifications, always emitted on the main
// thread. Files: the log file may be written at the same time by the daemon
// (its inherited output) and by appendHostLog; both append, one write a line.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace tiderun::app {

// The app's in-process notifications. Observers (the model, the menu) connect
// to instance(); emissions always happen on the main thread.
class HostNotifications : public QObject {
  Q_OBJECT
 public:
  // Lives on the application's main thread, whichever thread asks first.
  static HostNotifications* instance();

 signals:
  // The daemon may have changed state; observers refresh.
  void tiderunHostStateChanged();
  // The launcher gave up; `message` is the text to show.
  void tiderunHostStartupFailed(const QString& message);
};

// Where the launcher looks. In the app these are fixed for the process
// (current()); tests point them at temporary directories.
struct HostPlaces {
  QString contents;        // the bundle's "Contents" directory
  QString stateDirectory;  // the directory holding the daemon's socket
  QString socketPath;      // the daemon's socket

  // The bundle around this executable (<bundle>/Contents/MacOS/tiderun-app)
  // and the default socket path of HostClient. Needs a QCoreApplication.
  static HostPlaces current();

  QString executable() const { return contents + "/Helpers/TiderunHost"; }
  QString localRelayEnv() const { return stateDirectory + "/relay.env"; }
  QString bundledRelayEnv() const { return contents + "/Resources/relay.env"; }
  QString logDirectory() const { return stateDirectory + "/logs"; }
};

// How long a launch waits. The defaults are the product's: 100 polls 0.1 s
// apart (10 s) per attempt, 0.8 s between attempts, three attempts. Tests
// shorten them.
struct LaunchTiming {
  std::chrono::milliseconds pollInterval{100};
  int polls = 100;
  std::chrono::milliseconds retryPause{800};
  int attempts = 3;
};

class HostLauncher {
 public:
  using Done = std::function<void(bool hostAnswers)>;

  // Asynchronous launch procedure: runs launchWork on a background thread and
  // calls `done` on `receiver`'s thread. Posts tiderunHostStateChanged when the
  // daemon answers in the end.
  static void launchIfNeeded(QObject* receiver, const HostPlaces& places, LaunchTiming timing,
                             Done done);
  // launchWork on a background thread, `done` on `receiver`'s thread; posts
  // nothing itself (the monitor posts on its own terms).
  static void launchInBackground(QObject* receiver, const HostPlaces& places, LaunchTiming timing,
                                 Done done);
  // Asynchronous "state.get": true when the daemon answers.
  static void probe(QObject* receiver, const HostPlaces& places, Done done);

  // Blocking launch procedure, for background threads: probe, else start the
  // daemon up to `attempts` times; registers `appPid` once the daemon answers.
  // Posts tiderunHostStartupFailed when it gives up; posts nothing on success.
  static bool launchWork(const HostPlaces& places, qint64 appPid, const LaunchTiming& timing);
  // Blocking probe, for background threads.
  static bool probeNow(const HostPlaces& places);

  // Emit the notifications on the main thread (always queued).
  static void postStateChanged();
  static void postHostStartupFailure(const QString& message);

  // This process's environment with the keys of the first relay.env found
  // (state directory, then bundle) set on top. An unreadable or non-UTF-8 file
  // changes nothing.
  static QProcessEnvironment hostEnvironment(const HostPlaces& places);
  // The key/value pairs of a relay.env text, in file order.
  static QList<QPair<QString, QString>> parseRelayEnv(const QString& text);

  // Today's log file (logs/host-yyyy-MM-dd.log, local date) opened for
  // appending, after creating the log directory and pruning old logs; null
  // when it cannot be opened.
  static std::unique_ptr<QFile> hostLogHandle(const HostPlaces& places);
  // Creates the log directory (and missing parents) as a private directory
  // and, when it already exists as a real directory of ours, makes it private
  // (0700); a symbolic link is left alone. Failures are ignored.
  static void makePrivateLogDirectory(const QString& directory);
  // Deletes host-<date> entries whose date (local midnight) lies more than 15
  // days before `now`. Names that are not dates stay. Failures are ignored.
  static void pruneOldLogs(const QString& directory,
                           const QDateTime& now = QDateTime::currentDateTime());
  // One line "<UTC ISO 8601 time> <message>" in today's log.
  static void appendHostLog(const HostPlaces& places, const QString& message);
};

}  // namespace tiderun::app
