#include "device/watch.h"

namespace tiderun::device {

Status Watcher::Subscribe(int columns, int rows) {
  auto sub = client_.Subscribe(session_id_, SubscribeOptions{.columns = columns, .rows = rows, .replaces = sub_.id});
  if (!sub) return Fail(sub.error());
  columns_ = columns;
  rows_ = rows;
  sub_ = std::move(*sub);
  applied_ = sub_.sequence;
  display_.Reset(sub_.columns, sub_.rows);
  display_.Write(sub_.snapshot);
  return {};
}

Status Watcher::Start(int columns, int rows) { return Subscribe(columns, rows); }

Status Watcher::Resize(int columns, int rows) { return Subscribe(columns, rows); }

Status Watcher::Redraw() {
  ++redraws_;
  return Subscribe(columns_, rows_);
}

Status Watcher::Stop() {
  if (sub_.id.empty()) return {};
  std::string id = std::exchange(sub_.id, std::string());
  return client_.Unsubscribe(id);
}

Result<Json> Watcher::Step(std::chrono::milliseconds timeout) {
  auto message = client_.Next(timeout);
  if (!message) {
    if (message.error().text() == kTimedOut) return Json();
    return Fail(message.error());
  }
  const Json* type = FindMember(*message, "type");
  bool output = type != nullptr && *type == "terminal.output";
  bool gap = type != nullptr && *type == "terminal.gap";
  if (!output && !gap) return std::move(*message);
  auto event = wire::EventFromJson(*message);
  if (!event) return Fail(event.error().Wrap("read terminal event"));
  if (event->session_id != session_id_ || event->subscription_id != sub_.id || sub_.id.empty()) {
    return Json();  // a replaced subscription's or another session's
  }
  if (gap) {
    ++gaps_;
    if (auto s = Redraw(); !s) return Fail(s.error());
    return Json();
  }
  if (event->sequence <= applied_) return Json();
  if (event->sequence != applied_ + 1) {
    ++holes_;
    if (auto s = Redraw(); !s) return Fail(s.error());
    return Json();
  }
  auto plain = client_.OpenOutput(*event);
  if (!plain) return Fail(plain.error());
  display_.Write(*plain);
  applied_ = event->sequence;
  return Json();
}

}  // namespace tiderun::device
