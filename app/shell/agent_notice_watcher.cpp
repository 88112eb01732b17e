/*
 * Polls a snapshot source on a timer and posts the notices that were not in the previous
 * successful answer. Each poll hops from the watcher's thread to the pool for the blocking call
 * and back through a queued call to apply(), which compares, records and posts. The isPolling_
 * flag is raised before the hop and lowered in apply(), so polls never overlap and the seen set is
 * updated in order.
 */
#include "app/shell/agent_notice_watcher.h"

#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>

#include "app/shell/desktop_notifications.h"
#include "kit/host_client.h"
#include "kit/notification_copy.h"

namespace tiderun::app {

// The client is captured by value, so the caller may pass a temporary, as the app delegate does.
AgentNoticeWatcher::AgentNoticeWatcher(const kit::HostClient& client, NoticePoster* poster,
                                       QObject* parent)
    : AgentNoticeWatcher(
          [client]() -> std::optional<kit::Snapshot> {
            auto snapshot = client.snapshot();
            if (!snapshot) return std::nullopt;
            return std::move(*snapshot);
          },
          poster, std::chrono::seconds(5), parent) {}

AgentNoticeWatcher::AgentNoticeWatcher(SnapshotSource source, NoticePoster* poster,
                                       std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), source_(std::move(source)), poster_(poster), interval_(interval) {}

void AgentNoticeWatcher::start() {
  if (timer_) return;
  // Checked before the timer exists, so started() stays false and a later start() can try again.
  if (!poster_ || !poster_->isAvailable()) return;
  // The repeating timer first fires after a full interval, so this separate shot gives the early
  // poll. It runs from the event loop, after start() has returned.
  QTimer::singleShot(0, this, &AgentNoticeWatcher::pollOnce);
  timer_ = new QTimer(this);
  timer_->setInterval(interval_);
  connect(timer_, &QTimer::timeout, this, &AgentNoticeWatcher::pollOnce);
  timer_->start();
}

void AgentNoticeWatcher::pollOnce() {
  if (isPolling_) return;
  isPolling_ = true;
  QPointer<AgentNoticeWatcher> self(this);
  // The task carries its own copy of the source, so the blocking call does not read the watcher's
  // members.
  QThreadPool::globalInstance()->start([self, source = source_] {
    std::optional<kit::Snapshot> snapshot = source();
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, snapshot = std::move(snapshot)] {
          if (self) self->apply(snapshot);
        },
        Qt::QueuedConnection);
  });
}

std::vector<kit::AgentNotice> AgentNoticeWatcher::newNotices(
    const std::vector<kit::AgentNotice>& current, const QSet<QString>& seenNoticeIds,
    bool hasPrimed) {
  std::vector<kit::AgentNotice> fresh;
  if (!hasPrimed) return fresh;
  for (const kit::AgentNotice& notice : current) {
    if (!seenNoticeIds.contains(QString::fromStdString(notice.noticeId))) fresh.push_back(notice);
  }
  // Creation times 30, 10, 10 for a, b, c give the order b, c, a.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.createdAtMs < b.createdAtMs; });
  return fresh;
}

void AgentNoticeWatcher::apply(const std::optional<kit::Snapshot>& snapshot) {
  if (!snapshot) {
    isPolling_ = false;
    emit pollFinished(false);
    return;
  }
  // A snapshot without a notice list counts as an empty one: it still primes the watcher and
  // clears the seen set.
  const std::vector<kit::AgentNotice> notices =
      snapshot->agentNotices.value_or(std::vector<kit::AgentNotice>{});
  const std::vector<kit::AgentNotice> fresh = newNotices(notices, seenNoticeIds_, hasPrimed_);
  QSet<QString> current;
  for (const kit::AgentNotice& notice : notices) {
    current.insert(QString::fromStdString(notice.noticeId));
  }
  // With a and b seen, a list of b and c announces c and leaves b and c as seen. An a that is
  // listed again later would be announced again.
  seenNoticeIds_ = std::move(current);
  hasPrimed_ = true;
  for (const kit::AgentNotice& notice : fresh) {
    auto text = kit::NotificationCopy::notification(notice.kind, notice.sessionName, notice.agent);
    if (!text) continue;
    poster_->post(QString::fromStdString(notice.noticeId), QString::fromStdString(text->title),
                  QString::fromStdString(text->body));
  }
  // Lowered before the signal, so a slot that calls pollOnce() directly can start the next poll.
  isPolling_ = false;
  emit pollFinished(true);
}

}  // namespace tiderun::app
