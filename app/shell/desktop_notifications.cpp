#include "app/shell/desktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

namespace tiderun::app {
namespace {

constexpr char kInterface[] = "org.freedesktop.Notifications";

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

bool DesktopNotifications::isAvailable() {
  if (!bus_.isConnected() || !bus_.interface()) return false;
  if (bus_.interface()->isServiceRegistered(kService)) return true;
  // Most desktops start their notification daemon on the first call.
  QDBusMessage list =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "ListActivatableNames");
  QDBusReply<QStringList> names = bus_.call(list);
  return names.isValid() && names.value().contains(kService);
}

void DesktopNotifications::post(const QString& noticeId, const QString& title,
                                const QString& body) {
  if (!listening_) {
    listening_ = true;
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this,
                 SLOT(onNotificationClosed(uint, uint)));
  }
  QVariantMap hints;
  hints.insert("x-tiderun-notice-id", noticeId);
  hints.insert("sound-name", "message-new-instant");
  hints.insert("urgency", QVariant::fromValue<uchar>(1));
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  notify << QString("Lumenfold") << uint(0) << QString("utilities-terminal") << title << body
         << QStringList{"default", "打开"} << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, noticeId](QDBusPendingCallWatcher* call) {
            QDBusPendingReply<uint> reply = *call;
            if (reply.isValid()) noticeIds_.insert(reply.value(), noticeId);
            call->deleteLater();
          });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
  auto it = noticeIds_.find(id);
  if (it == noticeIds_.end()) return;
  const QString noticeId = *it;
  if (actionKey == "default") emit defaultActionInvoked(noticeId);
}

void DesktopNotifications::onNotificationClosed(uint id, uint) { noticeIds_.remove(id); }

}  // namespace tiderun::app
