// Helpers of the shell's tests: the test process's QApplication (offscreen),
// an event loop to wait in, and the desktop pieces a desktop test runs on: an
// X server (Xvfb), a tray host (trayer), a private session bus and a
// notification service that records what it is asked to show.
// Everything started here ends with its owner.
#pragma once

#include <QApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace tiderun::app::testing {

// The process's QApplication on the offscreen platform, created on first use.
QApplication& ShellApp();

// Runs the event loop until `done` holds or `limit` passes; returns `done()`.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Ends whatever daemon serves `root` and its private tmux server.
void StopDaemonAt(const std::string& root);

// An X server of its own on a free display number.
class XServer {
 public:
  XServer();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

// A program kept running for the life of the object (trayer, the app).
// Standard error is collected for diagnostics.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, std::vector<EnvEdit> env);
  ~Program();
  bool ok() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  // Standard error so far.
  const std::string& errors();
  void Stop();

 private:
  Child child_;
  std::string errors_;
};

// A private session bus (dbus-daemon --session), and a connection to it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  QDBusConnection connection() const;

 private:
  Child child_;
  std::string address_;
  QString connectionName_;
};

// org.freedesktop.Notifications, recording every Notify call.
class RecordingNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    QString appName;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    uint id;
  };
  // Registers the service on `bus`; ok() tells whether that worked.
  explicit RecordingNotificationService(QDBusConnection bus);
  ~RecordingNotificationService() override;
  bool ok() const { return ok_; }
  const std::vector<Call>& calls() const { return calls_; }
  // Emits ActionInvoked as the desktop does on a click ("default") or a button.
  void invokeAction(uint id, const QString& actionKey);

 public slots:
  Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                           const QString& summary, const QString& body, const QStringList& actions,
                           const QVariantMap& hints, int timeout);
  Q_SCRIPTABLE QStringList GetCapabilities();
  Q_SCRIPTABLE void CloseNotification(uint id);
  Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version,
                                            QString& specVersion);

 signals:
  Q_SCRIPTABLE void ActionInvoked(uint id, const QString& actionKey);
  Q_SCRIPTABLE void NotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool ok_ = false;
  uint nextId_ = 1;
  std::vector<Call> calls_;
};

}  // namespace tiderun::app::testing
