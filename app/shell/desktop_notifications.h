// User notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus, over QtDBus).
//
// Each notification carries the notice identifier it announces in the hint
// "x-tiderun-notice-id" and offers the "default" action, which the service
// invokes when the user clicks the notification itself; that click comes back
// as defaultActionInvoked. Other actions and dismissals do nothing. The sound
// is the desktop's standard message sound.
//
// Main thread only. Posting is asynchronous and its answer only maps the
// service's number to the notice; failures are ignored.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

namespace tiderun::app {

// Where the notice watcher posts; tests record instead.
class NoticePoster {
 public:
  virtual ~NoticePoster() = default;
  // Whether notifications can be shown at all.
  virtual bool isAvailable() = 0;
  // Shows one notification at once.
  virtual void post(const QString& noticeId, const QString& title, const QString& body) = 0;
};

class DesktopNotifications : public QObject, public NoticePoster {
  Q_OBJECT
 public:
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";

  explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject* parent = nullptr);

  // True when the bus is connected and the service runs or can be started by
  // the bus.
  bool isAvailable() override;
  void post(const QString& noticeId, const QString& title, const QString& body) override;

 signals:
  // The user clicked the notification announcing `noticeId`.
  void defaultActionInvoked(const QString& noticeId);

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onNotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool listening_ = false;
  QHash<uint, QString> noticeIds_;  // the service's numbers of our notifications
};

}  // namespace tiderun::app
