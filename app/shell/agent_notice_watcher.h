// Turns the daemon's agent notices (an agent finished, failed, needs input or
// asks for a permission) into user notifications.
//
// Every 5 seconds the watcher reads the daemon's snapshot and posts one
// notification for each notice it has not seen before, oldest first, with the
// title and body of kit::NotificationCopy. The first successful poll only
// primes it: whatever the daemon lists then is recorded as seen and never
// announced, so restarting the app does not replay old notices. Each
// successful poll replaces the seen set by the identifiers it lists; a failed
// poll changes nothing. A notice kind without a text is marked as seen and
// never announced.
//
// It works apart from the menu and its model, with a HostClient of its own.
// Without a notification service (no session bus, or nobody serving
// org.freedesktop.Notifications) start() does nothing: no polls, no timer.
//
// Threads: a QObject of the main thread, whose state only the main thread
// touches. The snapshot call runs on Qt's global thread pool and its answer
// comes back through a queued call, dropped if the watcher is gone. A tick
// that arrives while a poll still waits for the daemon does nothing.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "kit/records.h"

class QTimer;

namespace tiderun::kit {
class HostClient;
}

namespace tiderun::app {

class NoticePoster;

class AgentNoticeWatcher : public QObject {
  Q_OBJECT
 public:
  // A blocking snapshot call, run off the main thread; nothing on failure.
  using SnapshotSource = std::function<std::optional<kit::Snapshot>()>;

  // Polls `client` ("state.get") and posts to `poster`, which must outlive
  // the watcher.
  AgentNoticeWatcher(const kit::HostClient& client, NoticePoster* poster,
                     QObject* parent = nullptr);
  AgentNoticeWatcher(SnapshotSource source, NoticePoster* poster,
                     std::chrono::milliseconds interval = std::chrono::seconds(5),
                     QObject* parent = nullptr);

  // Begins watching: one poll at once, then one every interval. Calling it
  // again once started does nothing; without a notification service it does
  // nothing at all.
  void start();
  // One poll, unless one is already running.
  void pollOnce();

  bool started() const { return timer_ != nullptr; }
  bool hasPrimed() const { return hasPrimed_; }
  bool isPolling() const { return isPolling_; }
  const QSet<QString>& seenNoticeIds() const { return seenNoticeIds_; }

  // The notices of `current` to announce after a poll that saw
  // `seenNoticeIds` before, oldest first by createdAtMs (equal times in list
  // order); none when not yet primed.
  static std::vector<kit::AgentNotice> newNotices(const std::vector<kit::AgentNotice>& current,
                                                  const QSet<QString>& seenNoticeIds,
                                                  bool hasPrimed);

 signals:
  // A poll ended, with or without a snapshot.
  void pollFinished(bool reachedHost);

 private:
  void apply(const std::optional<kit::Snapshot>& snapshot);

  const SnapshotSource source_;
  NoticePoster* const poster_;
  const std::chrono::milliseconds interval_;
  QTimer* timer_ = nullptr;
  QSet<QString> seenNoticeIds_;
  bool hasPrimed_ = false;
  bool isPolling_ = false;
};

}  // namespace tiderun::app
