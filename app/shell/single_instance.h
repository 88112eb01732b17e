// One app per user: the first launch holds a lock in the user's runtime
// directory and listens on a local socket beside it; a later launch finds the
// lock taken, hands its command line to the first over that socket and ends.
// The first then brings its menu forward (AppDelegate connects activated()).
//
// The lock is an flock on "<base>.lock", so it goes with the process that
// holds it, crashed or not; the socket "<base>.sock" is private to the user.
// The base name carries a hash of the daemon's state directory, so an app run
// against another state root (tests, a second installation) is an instance
// of its own.
//
// Wire: the second launch writes its arguments as one JSON array of strings
// and a line feed; the first answers "ok" and a line feed once it has taken
// them.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>

class QLocalServer;

namespace tiderun::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // "<runtime directory>/tiderun-app-<hash of stateDirectory>"; the state
  // directory itself when the system has no runtime directory.
  static QString defaultBase(const QString& stateDirectory);

  explicit SingleInstance(QString base, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock and listens: true for the first instance. False when
  // another process holds the lock. When the lock cannot be taken at all
  // (unwritable directory) the app runs anyway: true, and nobody can reach it.
  bool claim();
  bool listening() const;

  // Hands `arguments` to the instance holding the lock at `base`, waiting up
  // to `limit` for it to answer (it may be starting). True when it took them.
  static bool handOver(const QString& base, const QStringList& arguments,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

 signals:
  // A later launch's command line arrived.
  void activated(const QStringList& arguments);

 private:
  void serve();

  const QString base_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace tiderun::app
