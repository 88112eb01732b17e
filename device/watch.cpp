/*
 * Keeps a display in step with one session by drawing a snapshot and then applying numbered output
 * on top of it. Start, Resize and Redraw all go through Subscribe, which picks the transport,
 * resets the display and sets the number that Step counts from. Step then takes one message at a
 * time, and a gap, a skipped number or a bad native packet leads back to Subscribe through Redraw.
 */
#include "device/watch.h"

#include "base/ids.h"
#include "proto/native.h"

namespace tiderun::device {

void Watcher::FallBack(std::string why) {
  // The first reason is kept, so a later fallback does not overwrite it.
  if (fallback_.empty()) fallback_ = std::move(why);
}

Status Watcher::Subscribe(int columns, int rows) {
  SubscribeOptions options{.columns = columns, .rows = rows, .replaces = sub_.id};
  if (want_native_) {
    auto nonce = RandomHex(16);
    if (!nonce) return Fail(nonce.error());
    options.transport = kNativeTransport;
    options.native_nonce = std::move(*nonce);
  }
  auto sub = client_.Subscribe(session_id_, options);
  // Only a refusal by the host leads to a plain retry; other errors, such as a lost connection, go
  // to the caller with want_native_ unchanged.
  if (!sub && want_native_ && RefusalOf(sub.error()) != nullptr) {
    // The host would not start a native view: the plain transport from now
    // on (the old subscription is gone either way).
    Error refused = sub.error();
    options.transport.clear();
    options.native_nonce.clear();
    sub = client_.Subscribe(session_id_, options);
    if (sub) {
      want_native_ = false;
      FallBack("the computer refused the native transport: " + refused.text());
    }
  }
  if (!sub) return Fail(sub.error());
  columns_ = columns;
  rows_ = rows;
  if (sub->transport == kNativeTransport) {
    auto start = proto::ParseNativePacket(sub->snapshot);
    std::string bad;
    if (!start) {
      bad = start.error().text();
    } else if (start->kind != 'S') {
      bad = "not a start packet";
    } else if (start->epoch != sub->id) {
      bad = "a start packet of another epoch";
    } else if (start->nonce != options.native_nonce) {
      bad = "a start packet for another request";
    } else if (start->columns != sub->columns || start->rows != sub->rows) {
      bad = "a start packet of another size";
    }
    if (!bad.empty()) {
      // Nothing of this view can be trusted; the plain transport replaces it.
      want_native_ = false;
      FallBack("the computer sent a bad native start packet (" + bad + ")");
      // Stored before the nested call so that its request names this subscription in replaces.
      sub_ = std::move(*sub);
      return Subscribe(columns, rows);
    }
    sub_ = std::move(*sub);
    applied_ = 0;  // data packets are numbered from 1
    display_.ResetNative(start->columns, start->rows);
    return {};
  }
  // want_native_ stays on here, so a later Redraw asks for the native transport again.
  if (want_native_) FallBack("the computer serves this session on the plain transport");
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
  // The id is cleared before the call, so even if Unsubscribe fails, Step ignores late output and
  // a second Stop does nothing.
  std::string id = std::exchange(sub_.id, std::string());
  return client_.Unsubscribe(id);
}

Status Watcher::ApplyNative(std::string_view bytes) {
  auto packet = proto::ParseNativePacket(bytes);
  if (!packet || packet->kind != 'D' || packet->epoch != sub_.id) {
    ++bad_packets_;
    return Redraw();
  }
  display_.Write(packet->data);
  return {};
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
  auto event = proto::EventFromJson(*message);
  if (!event) return Fail(event.error().Wrap("read terminal event"));
  // The empty check matters after Stop, when an event without a subscription id would otherwise
  // match.
  if (event->session_id != session_id_ || event->subscription_id != sub_.id || sub_.id.empty()) {
    return Json();  // a replaced subscription's or another session's
  }
  if (gap) {
    ++gaps_;
    if (auto s = Redraw(); !s) return Fail(s.error());
    return Json();
  }
  if (event->sequence <= applied_) return Json();
  // With applied_ at 7, chunk 7 was skipped above, 8 goes on to be opened, and 9 counts as a hole.
  if (event->sequence != applied_ + 1) {
    ++holes_;
    if (auto s = Redraw(); !s) return Fail(s.error());
    return Json();
  }
  auto plain = client_.OpenOutput(*event);
  if (!plain) return Fail(plain.error());
  // Must come before ApplyNative, whose Redraw may restart the count: setting 5 after a reset to 0
  // would make the new view's packets 1 to 5 look already applied.
  applied_ = event->sequence;
  if (native()) {
    if (auto s = ApplyNative(*plain); !s) return Fail(s.error());
    return Json();
  }
  display_.Write(*plain);
  return Json();
}

}  // namespace tiderun::device
