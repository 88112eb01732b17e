/*
 * Carries out a phone's terminal requests by turning a session id into a tmux session name and
 * handing the work to the stream manager or to tmux. Calls that only read go through
 * ActiveSession; calls that change the terminal go through ControlledSession or InputSession,
 * which add the lease check. Output published to a device passes through a publisher wrapped by
 * SealTerminalOutput, for subscriptions and scroll frames alike. The scroll-frame loop takes its
 * pace from PlanScrollFrames and TakeWholeLines, which spread a number of lines over fixed ticks.
 * Errors from the store, tmux, leases or streams go back to the caller as they came.
 */
#include "host/session/terminal_ops.h"

#include <algorithm>
#include <thread>

#include "host/session/errors.h"
#include "host/stream/input.h"

namespace tiderun::session {
namespace {

// Wall-clock time, used only to stamp events. The pacing of scroll frames uses the steady clock
// instead, so a change of the system time cannot stretch or cut short a run.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "\n" -> "\r\n", so the frame draws on a terminal without a line discipline.
std::string TerminalLines(std::string_view text) {
  std::string out;
  // Room for one added '\r' per 40 characters, so 4000 characters reserve 4100. This is only an
  // estimate: text with shorter lines still comes out whole, the string just grows.
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    // Every '\n' gets a '\r', even one that already follows a '\r', so the input should have bare
    // newlines.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

ScrollFramePlan PlanScrollFrames(int lines, std::chrono::milliseconds duration) {
  ScrollFramePlan plan;
  plan.duration = duration.count() > 0 ? duration : std::chrono::milliseconds(200);
  plan.lines = lines > 0 ? lines : 8;
  // Integer division first: 200 ms make 12 frames, not 12.5.
  int64_t frames = std::max<int64_t>(1, plan.duration.count() / kScrollFrameTick.count());
  // Usually a fraction: 8 lines over 200 ms give 8 / 12, about 0.67 lines per frame. The minimum
  // of one frame above keeps the divisor from being zero when the duration is shorter than a tick.
  plan.step = static_cast<double>(plan.lines) / static_cast<double>(frames);
  return plan;
}

// The fraction left over stays in the caller's remainder, so slow scrolls still move. With a step
// of 2.4, successive calls return 2, 2 and 3, leaving 0.4, 0.8 and 0.2. The caller starts the
// remainder at 0 and keeps it for the whole run.
int TakeWholeLines(double& remainder, double step) {
  remainder += step;
  int whole = static_cast<int>(remainder);  // truncates towards zero
  remainder -= whole;
  return whole;
}

// Does not check that the path is set. Callers reach it only after ActiveSession or InputSession
// has passed TmuxAvailable.
tmux::Client TerminalOps::TmuxClient() const {
  return tmux::Client{.Path = options_.tmux.Path, .Socket = options_.tmux_socket};
}

// The checks run from cheap to costly: the store, the recorded lifecycle, the presence of tmux,
// and only then a query to tmux itself. A query that fails returns its own error, while a query
// that answers "no" returns kTmuxSessionGone. The record is not updated here when the session
// turns out to be gone.
Result<std::pair<model::TerminalSession, tmux::Runtime>> TerminalOps::ActiveSession(
    const Context& ctx, const std::string& session_id) {
  auto record = options_.store->Get(session_id);
  if (!record) return Fail(record.error());
  if (record->LifecycleState == model::kLifecycleEnded) return Fail(kSessionEnded);
  if (!TmuxAvailable()) return Fail(kTmuxUnavailable);
  auto exists = TmuxClient().HasSession(ctx, record->TmuxSessionName);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(kTmuxSessionGone);
  return std::pair{*record, options_.tmux};
}

std::optional<std::string> TerminalOps::TerminalEncryptionKey(const std::string& device_id) {
  return options_.sealing->TerminalEncryptionKey(device_id);
}

Result<stream::SubscribeResult> TerminalOps::TerminalSubscribe(const Context& ctx,
                                                               const std::string& session_id,
                                                               const std::string& device_id,
                                                               model::Publisher publisher,
                                                               int columns, int rows) {
  auto active = ActiveSession(ctx, session_id);
  if (!active) return Fail(active.error());
  // Refers into `active`, which must therefore stay in scope until the subscribe call returns.
  const model::TerminalSession& record = active->first;
  return options_.streams->Subscribe(
      ctx, record.SessionID, record.TmuxSessionName, device_id,
      options_.sealing->SealTerminalOutput(device_id, std::move(publisher)), columns, rows);
}

// Goes through TerminalSubscribeReplacing so that the rule on which transport a device may have is
// kept in one place.
Result<stream::SubscribeResult> TerminalOps::TerminalSubscribeWithTransport(
    const Context& ctx, const std::string& session_id, const std::string& device_id,
    model::Publisher publisher, int columns, int rows, const std::string& transport,
    const std::string& native_nonce) {
  return TerminalSubscribeReplacing(ctx, session_id, device_id, std::move(publisher), columns,
                                    rows, transport, native_nonce, "");
}

Result<stream::SubscribeResult> TerminalOps::TerminalSubscribeReplacing(
    const Context& ctx, const std::string& session_id, const std::string& device_id,
    model::Publisher publisher, int columns, int rows, const std::string& transport,
    const std::string& native_nonce, const std::string& replaces_subscription_id) {
  auto active = ActiveSession(ctx, session_id);
  if (!active) return Fail(active.error());
  const model::TerminalSession& record = active->first;
  // The native transport carries the pane unsealed between its own packets,
  // so only devices with end-to-end keys are offered it.
  std::string served =
      options_.sealing->TerminalEncryptionKey(device_id) ? transport : stream::kTransportRaw;
  // `served` may differ from what was asked for: a device without a terminal key gets the raw
  // transport rather than an error. The nonce is passed on in either case.
  return options_.streams->SubscribeReplacing(
      ctx, record.SessionID, record.TmuxSessionName, device_id,
      options_.sealing->SealTerminalOutput(device_id, std::move(publisher)), columns, rows, served,
      native_nonce, replaces_subscription_id);
}

Result<stream::SnapshotResult> TerminalOps::TerminalSnapshot(const Context& ctx,
                                                             const std::string& session_id) {
  auto active = ActiveSession(ctx, session_id);
  if (!active) return Fail(active.error());
  return options_.streams->Snapshot(ctx, active->first.TmuxSessionName);
}

Result<stream::SnapshotResult> TerminalOps::TerminalSnapshotForDevice(
    const Context& ctx, const std::string& session_id, const std::string& device_id) {
  auto active = ActiveSession(ctx, session_id);
  if (!active) return Fail(active.error());
  return options_.streams->SnapshotForDevice(ctx, active->first.TmuxSessionName, device_id);
}

// Does not resolve the session first, so a subscription can be dropped even after its session has
// ended or tmux has gone.
void TerminalOps::UnsubscribeTerminal(const std::string& device_id,
                                      const std::string& subscription_id) {
  options_.streams->Unsubscribe(device_id, subscription_id);
}

Result<std::string> TerminalOps::ControlledSession(const Context& ctx,
                                                   const std::string& session_id,
                                                   const std::string& device_id,
                                                   const std::string& lease_id) {
  auto active = ActiveSession(ctx, session_id);
  if (!active) return Fail(active.error());
  // The lease comes after the session checks, so a caller whose session has ended learns that
  // rather than getting a lease error.
  if (auto st = options_.leases->Validate(session_id, device_id, lease_id); !st) {
    return Fail(st.error());
  }
  return active->first.TmuxSessionName;
}

Result<std::pair<std::string, std::shared_ptr<stream::StreamSession>>> TerminalOps::InputSession(
    const Context& ctx, const std::string& session_id, const std::string& device_id,
    const std::string& lease_id) {
  auto record = options_.store->Get(session_id);
  if (!record) return Fail(record.error());
  if (record->LifecycleState == model::kLifecycleEnded) return Fail(kSessionEnded);
  if (!TmuxAvailable()) return Fail(kTmuxUnavailable);
  // A running control client is attached to the session, so it exists.
  std::shared_ptr<stream::StreamSession> live =
      options_.streams->FindStream(record->TmuxSessionName);
  // A closed stream proves nothing about the session, so it is treated as no stream and tmux is
  // asked instead.
  if (live && live->closed()) live.reset();
  if (!live) {
    auto exists = TmuxClient().HasSession(ctx, record->TmuxSessionName);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(kTmuxSessionGone);
  }
  // Needed on both paths: a running stream shows that the session exists, not that this device
  // controls it.
  if (auto st = options_.leases->Validate(session_id, device_id, lease_id); !st) {
    return Fail(st.error());
  }
  return std::pair{record->TmuxSessionName, std::move(live)};
}

// Keystrokes go through the session's control-mode stream when one runs,
// which saves starting a tmux process per command; without one, or when the
// stream could not take them, through tmux processes.
Status TerminalOps::TerminalInput(const Context& ctx, const std::string& session_id,
                                  const std::string& device_id, const std::string& lease_id,
                                  std::string_view data) {
  // Exactly kMaxTerminalInput bytes still pass.
  if (data.size() > kMaxTerminalInput) return Fail(kInputTooLarge);
  auto target = InputSession(ctx, session_id, device_id, lease_id);
  if (!target) return Fail(target.error());
  const auto& [name, live] = *target;
  if (live) {
    // Only an empty result falls through to tmux. A status, even a failed one, is final, so input
    // the stream has already dealt with is not typed a second time.
    if (auto sent = stream::SendBytes(*live, ctx, name, data)) return *sent;
  }
  return tmux::SendBytes(TmuxClient(), ctx, name, data);
}

Status TerminalOps::TerminalKey(const Context& ctx, const std::string& session_id,
                                const std::string& device_id, const std::string& lease_id,
                                const std::string& key) {
  auto target = InputSession(ctx, session_id, device_id, lease_id);
  if (!target) return Fail(target.error());
  const auto& [name, live] = *target;
  if (live) {
    // Same rule as in TerminalInput: any status from the stream ends the call, and only an empty
    // result leads to the tmux process.
    if (auto sent = stream::SendKey(*live, ctx, name, key)) return *sent;
  }
  return tmux::SendKey(TmuxClient(), ctx, name, key);
}

Result<tmux::ScrollStats> TerminalOps::TerminalScroll(const Context& ctx,
                                                      const std::string& session_id,
                                                      const std::string& device_id,
                                                      const std::string& lease_id,
                                                      const std::string& direction, int lines) {
  auto name = ControlledSession(ctx, session_id, device_id, lease_id);
  if (!name) return Fail(name.error());
  // `direction` and `lines` go to tmux as given; the default of 8 lines applies only to
  // StreamScrollFrames.
  auto [stats, status] = tmux::Scroll(TmuxClient(), ctx, *name, direction, lines);
  if (!status) return Fail(status.error());
  return stats;
}

Status TerminalOps::StreamScrollFrames(const Context& ctx, const std::string& session_id,
                                       const std::string& device_id, const std::string& lease_id,
                                       const std::string& direction, int lines,
                                       std::chrono::milliseconds duration,
                                       model::Publisher publisher) {
  auto name = ControlledSession(ctx, session_id, device_id, lease_id);
  if (!name) return Fail(name.error());
  const ScrollFramePlan plan = PlanScrollFrames(lines, duration);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + plan.duration;
  // Wrapped once before the loop, so all frames of a run go out through the same sealed publisher.
  model::Publisher sealed = options_.sealing->SealTerminalOutput(device_id, std::move(publisher));
  const tmux::Client client = TmuxClient();

  double remainder = 0;
  uint64_t frame = 0;
  auto next_tick = start + kScrollFrameTick;
  for (;;) {
    // A ticker: a tick that comes late is not made up for.
    auto now = std::chrono::steady_clock::now();
    // An interrupted sleep ends the run with success, as does a finished context below.
    if (next_tick > now && !ctx.SleepFor(next_tick - now)) return {};
    now = std::chrono::steady_clock::now();
    next_tick += kScrollFrameTick;
    // If the tick due at 32 ms is handled at 70 ms, the next would be 48 ms, already past, so it
    // moves to 86 ms. Without this, the loop would run the missed ticks in a burst.
    if (next_tick <= now) next_tick = now + kScrollFrameTick;

    if (ctx.Done()) return {};
    // With 200 ms the ticks from 16 to 192 ms can publish and the one at 208 ms ends the run.
    // Lines belonging to skipped ticks are not scrolled.
    if (now > end) return {};
    // With a step below one line some ticks have nothing to scroll. They skip that tmux command
    // but still capture and publish the pane.
    if (int whole = TakeWholeLines(remainder, plan.step); whole > 0) {
      auto [stats, status] = tmux::Scroll(client, ctx, *name, direction, whole);
      if (!status) return Fail(status.error());
    }
    auto visible = client.CaptureVisiblePane(ctx, *name);
    if (!visible) continue;  // one frame fewer
    model::Event event;
    event.type = "terminal.frame";
    event.schema_version = 1;
    event.device_id = device_id;
    event.session_id = session_id;
    // Counted only after a successful capture, so a failed one leaves no gap in the numbers.
    event.sequence = ++frame;
    event.data = TerminalLines(*visible);
    event.created_at_ms = NowMs();
    if (!sealed) continue;
    if (auto st = sealed(event); !st) return Fail(st.error());
  }
}

Status TerminalOps::TerminalResize(const Context& ctx, const std::string& session_id,
                                   const std::string& device_id, const std::string& lease_id,
                                   int columns, int rows) {
  auto name = ControlledSession(ctx, session_id, device_id, lease_id);
  if (!name) return Fail(name.error());
  // The stream manager looks the subscription up by session id, while the tmux fallback needs the
  // session's tmux name.
  if (options_.streams->ResizeForDevice(session_id, device_id, columns, rows)) return {};
  return tmux::UseDesktopClientSize(TmuxClient(), ctx, *name);
}

}  // namespace tiderun::session
