#include "host/stream/manager.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "host/tmux/input.h"
#include "proto/native.h"

namespace tiderun::stream {
namespace {

using Clock = std::chrono::steady_clock;

// These two serve twice: as the limit below which a viewer's size is left out of the fitting, and
// as the floor of the fitted size.
constexpr int kMinColumns = 20;
constexpr int kMinRows = 5;

// Called from the constructor alone, which keeps the answer in a constant, so a later change of
// the variable reaches only managers built after it.
bool NativeEnabledFromEnv() {
  const char* value = getenv("TIDERUN_ENABLE_NATIVE_TUI");
  return !(value != nullptr && std::string(value) == "0");
}

// Takes either case: 32 times 'F' passes, "abcd" fails on its length and 32 times 'g' on its
// characters.
bool IsHex32(const std::string& text) {
  // The lambda takes unsigned char because isxdigit is undefined for negative values, which a
  // plain char above 0x7F can become.
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The registry is held by shared_ptr because each stream and native view is handed it too and may
// still use it while winding down.
Manager::Manager(std::string binary, std::string socket)
    : binary_(std::move(binary)),
      socket_(std::move(socket)),
      native_enabled_(NativeEnabledFromEnv()),
      registry_(std::make_shared<Registry>()),
      lifecycle_(Context::Background().WithCancel()) {}

// Close returns at once when it has already run, so an explicit Close before destruction is fine.
Manager::~Manager() { Close(); }

tmux::Client Manager::TmuxClient() const { return tmux::Client{binary_, socket_}; }

Result<std::shared_ptr<StreamSession>> Manager::EnsureStream(const Context& ctx,
                                                             const std::string& tmux_name) {
  if (!tmux::ValidSessionName(tmux_name)) return Fail(tmux::kInvalidNameText);
  std::shared_ptr<StreamSession> stream;
  {
    MutexLock lock(registry_->mu);
    if (closed_ || retiring_.contains(tmux_name)) return Fail(kSessionClosing);
    // A stream that has closed (its last viewer left, say) stays listed
    // until it has wound down; a new viewer gets a fresh one meanwhile.
    if (auto it = registry_->sessions.find(tmux_name);
        it != registry_->sessions.end() && !it->second->closed()) {
      stream = it->second;
    } else {
      auto started = StreamSession::Start(registry_, binary_, socket_, tmux_name);
      if (!started) return Fail(started.error());
      registry_->sessions[tmux_name] = *started;
      stream = *started;
    }
  }
  // Callers go on to resize, scroll or capture through other clients of the
  // server, which must wait until the control client has attached.
  if (auto ready = stream->WaitReady(ctx); !ready) return Fail(ready.error());
  return stream;
}

std::shared_ptr<StreamSession> Manager::FindStream(const std::string& tmux_name) const {
  MutexLock lock(registry_->mu);
  auto it = registry_->sessions.find(tmux_name);
  return it == registry_->sessions.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<StreamSession>> Manager::Streams() const {
  MutexLock lock(registry_->mu);
  std::vector<std::shared_ptr<StreamSession>> out;
  for (const auto& [name, stream] : registry_->sessions) out.push_back(stream);
  return out;
}

Result<SubscribeResult> Manager::Subscribe(const Context& ctx, const std::string& session_id,
                                           const std::string& tmux_name,
                                           const std::string& device_id,
                                           model::Publisher publisher, int columns, int rows) {
  // The empty nonce is not looked at for raw transport, and the empty identifier names no
  // subscription to replace.
  return SubscribeReplacing(ctx, session_id, tmux_name, device_id, std::move(publisher), columns,
                            rows, kTransportRaw, "", "");
}

Result<SubscribeResult> Manager::SubscribeReplacing(
    const Context& ctx, const std::string& session_id, const std::string& tmux_name,
    const std::string& device_id, model::Publisher publisher, int columns, int rows,
    const std::string& transport, const std::string& native_nonce,
    const std::string& replace_id) {
  const auto start = Clock::now();
  if (!transport.empty() && transport != kTransportRaw && transport != kTransportNative) {
    return Fail("unsupported terminal transport");
  }
  if (transport == kTransportNative && !IsHex32(native_nonce)) {
    return Fail("invalid native subscription nonce");
  }
  if (!publisher) return Fail("terminal stream publisher is required");
  const bool want_native = transport == kTransportNative && native_enabled_;

  auto id = RandomHex(16);
  if (!id) return Fail(id.error());
  auto sub = std::make_shared<Subscriber>(*id, device_id, session_id, std::move(publisher),
                                          columns, rows);
  // Raw output published before the view starts would reach a viewer that
  // expects native packets; should no view start, all of it is older than
  // the snapshot the viewer gets instead.
  if (want_native) {
    sub->HoldRawOutput(true);
  } else {
    sub->BeginSetup();
  }
  std::shared_ptr<StreamSession> stream;
  std::shared_ptr<Subscriber> replaced;
  // The stream's last viewer may leave between finding the stream and
  // joining it, which closes it; a fresh stream then takes its place. Each
  // try that fails means another viewer left meanwhile.
  auto outcome = StreamSession::AddOutcome::kClosed;
  for (int attempt = 0; attempt < 10 && outcome == StreamSession::AddOutcome::kClosed; ++attempt) {
    auto ensured = EnsureStream(ctx, tmux_name);
    if (!ensured) return Fail(ensured.error());
    stream = *ensured;
    outcome = stream->AddSubscriber(sub, replace_id, &replaced);
  }
  switch (outcome) {
    case StreamSession::AddOutcome::kClosed:
      return Fail(kStreamClosed);
    case StreamSession::AddOutcome::kForeignReplacement:
      return Fail("replacement subscription belongs to another viewer");
    case StreamSession::AddOutcome::kAdded:
      break;
  }
  if (replaced) replaced->Close();
  sub->Start(stream);

  // From here on a failure takes the new subscriber out again and re-fits
  // the window for whoever remains.
  auto failed = [&](const Error& err) -> std::unexpected<Error> {
    (void)stream->RemoveSubscriber(sub->id());
    sub->Close();
    ApplySize(stream);
    return std::unexpected(err);
  };

  const std::string device = ShortID(device_id);
  const Context background = Context::Background();
  tmux::Client client = TmuxClient();
  bool changed = false;
  if (columns < kMinColumns || rows < kMinRows) {
    Logf("[termdiag] subscribe.invalid-size session=%s device=%s requested=%dx%d; using desktop",
         tmux_name.c_str(), device.c_str(), columns, rows);
    if (auto st = tmux::UseDesktopClientSize(client, ctx, tmux_name); !st) return failed(st.error());
  } else {
    auto desktop = tmux::DesktopWindowSize(client, ctx, tmux_name);
    auto [target_cols, target_rows] =
        FittedSize(stream->SubscriberSizes(), desktop.Columns, desktop.Rows, desktop.Found);
    Logf(
        "[termdiag] subscribe session=%s device=%s requested=%dx%d desktop=%dx%d hasDesktop=%s "
        "target=%dx%d",
        tmux_name.c_str(), device.c_str(), columns, rows, desktop.Columns, desktop.Rows,
        Bool(desktop.Found), target_cols, target_rows);
    auto before = client.PaneSize(ctx, tmux_name);
    if (auto st = tmux::ResizeWindow(client, ctx, tmux_name, target_cols, target_rows); !st) {
      return failed(st.error());
    }
    changed = before && (before->Columns != target_cols || before->Rows != target_rows);
  }

  if (want_native) {
    auto state = ReadNativePaneState(*stream, ctx);
    if (!state) return failed(state.error());
    if (NativeServable(*state)) {
      const PaneCheckpoint& pane = state->pane;
      auto view = StartNativeView(ctx, stream, sub, pane);
      if (!view) return failed(view.error());
      auto packet = proto::NativeStart(sub->id(), native_nonce, pane.width, pane.height);
      if (!packet) return failed(packet.error());  // closing the subscriber stops the view
      const auto setup_us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      Logf(
          "[termdiag] subscribe.result session=%s device=%s actual=%dx%d snapshotSeq=0 "
          "snapshotBytes=%zu alternate=true transport=%s setupUs=%lld",
          tmux_name.c_str(), device.c_str(), pane.width, pane.height, packet->size(),
          kTransportNative, static_cast<long long>(setup_us));
      return SubscribeResult{
          .SubscriptionID = sub->id(),
          .Snapshot = std::move(*packet),
          .Sequence = 0,
          .Columns = pane.width,
          .Rows = pane.height,
          .Alternate = true,
          .Transport = kTransportNative,
          .CanReplace = true,
      };
    }
    sub->HoldRawOutput(false);
  }

  if (changed) {
    Logf("[termdiag] resize.settle session=%s wait=%lldms", tmux_name.c_str(),
         static_cast<long long>(settle_wait.count()));
    if (!ctx.SleepFor(settle_wait)) return failed(ctx.Err());
  }

  auto snap = stream->CaptureCheckpoint(ctx);
  if (!snap) return failed(snap.error());
  if (!want_native && !sub->FinishSetup(snap->sequence)) {
    return failed(Error("terminal output outran the subscription"));
  }
  const auto setup_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Logf(
      "[termdiag] subscribe.result session=%s device=%s actual=%dx%d snapshotSeq=%llu "
      "snapshotBytes=%zu alternate=%s transport=%s setupUs=%lld",
      tmux_name.c_str(), device.c_str(), snap->checkpoint.width, snap->checkpoint.height,
      static_cast<unsigned long long>(snap->sequence), snap->payload.size(),
      Bool(snap->checkpoint.alternate), kTransportRaw, static_cast<long long>(setup_us));
  return SubscribeResult{
      .SubscriptionID = sub->id(),
      .Snapshot = std::move(snap->payload),
      .Sequence = snap->sequence,
      .Columns = snap->checkpoint.width,
      .Rows = snap->checkpoint.height,
      .Alternate = snap->checkpoint.alternate,
      .Transport = kTransportRaw,
      .CanReplace = true,
  };
}

// Columns and rows are minimised separately, so the result may match no single viewer: 100x40 and
// 80x50 give 80x40, and a 120x35 desktop lowers that to 80x34.
std::pair<int, int> Manager::FittedSize(const std::vector<std::pair<int, int>>& viewers,
                                        int desktop_columns, int desktop_rows, bool has_desktop) {
  int cols = 0, rows = 0;
  bool any = false;
  for (auto [c, r] : viewers) {
    if (c < kMinColumns || r < kMinRows) continue;
    // The first viewer that counts sets the value outright; taking the minimum with the initial 0
    // would always give 0.
    cols = any ? std::min(cols, c) : c;
    rows = any ? std::min(rows, r) : r;
    any = true;
  }
  if (!any) {
    // 80x24 is the fallback when neither a viewer nor a desktop gives a size.
    if (!has_desktop) return {80, 24};
    return {std::max(desktop_columns, kMinColumns), std::max(desktop_rows, kMinRows)};
  }
  if (has_desktop) {
    cols = std::min(cols, desktop_columns);
    // Viewers are kept one row below the desktop's rows, so 35 allows at most 34. The branch
    // without viewers above uses the full number.
    rows = std::min(rows, desktop_rows - 1);
  }
  // The floor comes last, so it wins over the desktop: a 20x5 desktop brings the rows to 4, and
  // this raises them to 5 again.
  return {std::max(cols, kMinColumns), std::max(rows, kMinRows)};
}

// Failures are only logged, because the callers are already cleaning up or have changed the
// viewers and could not undo that.
void Manager::ApplySize(const std::shared_ptr<StreamSession>& stream) {
  if (stream->SubscriberCount() == 0) {
    RestoreDesktopSize(stream->name());
    return;
  }
  // The background context lets the window be fitted even when the request that led here was
  // cancelled.
  const Context ctx = Context::Background();
  tmux::Client client = TmuxClient();
  auto desktop = tmux::DesktopWindowSize(client, ctx, stream->name());
  auto [cols, rows] =
      FittedSize(stream->SubscriberSizes(), desktop.Columns, desktop.Rows, desktop.Found);
  if (auto st = tmux::ResizeWindow(client, ctx, stream->name(), cols, rows); !st) {
    Logf("[termdiag] resize.apply session=%s err=%s", stream->name().c_str(),
         st.error().text().c_str());
  }
}

void Manager::RestoreDesktopSize(const std::string& tmux_name) {
  if (auto st = tmux::UseDesktopClientSize(TmuxClient(), Context::Background(), tmux_name); !st) {
    Logf("[termdiag] resize.desktop session=%s err=%s", tmux_name.c_str(),
         st.error().text().c_str());
  }
}

// Restores the desktop size first and checks for a fresh stream second. In the other order, a
// viewer arriving between the two steps would have its size overwritten for good.
void Manager::ReleaseWindow(const std::shared_ptr<StreamSession>& left) {
  // The hook is empty outside tests, and calling an empty std::function throws.
  if (before_desktop_restore) before_desktop_restore(left->name());
  RestoreDesktopSize(left->name());
  // A viewer may have started a fresh stream of the session meanwhile and
  // sized the window for itself: that size stands, whichever of the two
  // reached tmux first.
  auto current = FindStream(left->name());
  // The leaving stream may still be listed, hence the comparison with it; a fresh stream without
  // viewers has no size to defend.
  if (current && current != left && current->SubscriberCount() > 0) ApplySize(current);
}

// Stops at the first stream that holds a matching subscriber, and false means that nothing was
// resized. Sizes below the minimum are turned down before any stream is touched.
bool Manager::ResizeForDevice(const std::string& session_id, const std::string& device_id,
                              int columns, int rows) {
  if (columns < kMinColumns || rows < kMinRows) return false;
  for (const auto& stream : Streams()) {
    if (stream->ResizeSubscribers(session_id, device_id, columns, rows)) {
      ApplySize(stream);
      return true;
    }
  }
  return false;
}

// Both identifiers must match, so a device cannot end another device's subscription by naming it.
// Streams without a match are skipped and keep their window size.
void Manager::Unsubscribe(const std::string& device_id, const std::string& subscription_id) {
  for (const auto& stream : Streams()) {
    bool any_left = false;
    auto taken = stream->TakeSubscribers(
        [&](const Subscriber& s) {
          return s.id() == subscription_id && s.device_id() == device_id;
        },
        &any_left);
    if (taken.empty()) continue;
    for (auto& sub : taken) sub->Close();
    if (any_left) {
      ApplySize(stream);
    } else {
      // The window is released before the stream is failed, and ReleaseWindow works with tmux
      // through a client of its own, not the stream's.
      ReleaseWindow(stream);
      stream->Fail(Error(kStreamEnded));
    }
  }
}

void Manager::DisconnectDevice(const std::string& device_id) {
  for (const auto& stream : Streams()) {
    bool any_left = false;
    // One device may hold several subscriptions on a stream, and this takes them all in one step,
    // so any_left speaks only of other devices.
    auto taken = stream->TakeSubscribers(
        [&](const Subscriber& s) { return s.device_id() == device_id; }, &any_left);
    if (taken.empty()) continue;
    for (auto& sub : taken) sub->Close();
    if (!any_left) {
      ReleaseWindow(stream);
      stream->Fail(Error(kStreamEnded));
    }
  }
}

Result<std::shared_ptr<NativeView>> Manager::StartNativeView(
    const Context& ctx, const std::shared_ptr<StreamSession>& stream,
    const std::shared_ptr<Subscriber>& sub, const PaneCheckpoint& pane) {
  const std::string& name = stream->name();
  {
    MutexLock lock(registry_->mu);
    if (closed_ || retiring_.contains(name)) return Fail(kSessionClosing);
    ++native_starts_;
    ++native_starts_by_session_[name];
  }
  struct Done {
    Manager* m;
    const std::string& name;
    ~Done() {
      {
        MutexLock lock(m->registry_->mu);
        --m->native_starts_;
        if (--m->native_starts_by_session_[name] == 0) m->native_starts_by_session_.erase(name);
      }
      m->native_starts_cv_.NotifyAll();
    }
  } done{this, name};

  // The start also ends when the manager closes.
  const Context start = ctx.WithCancel();
  auto on_close = lifecycle_.OnCancel([start] { start.Cancel(); });

  auto view = NativeView::Create(start, NativeTmux{binary_, socket_}, stream, sub, registry_, pane);
  if (!view) return Fail(view.error());
  if (before_native_attach) before_native_attach(sub->id());
  switch (stream->AttachNativeView(sub, *view)) {
    case StreamSession::NativeAttach::kStreamClosed:
      (*view)->Abort();
      return Fail("terminal closed during native startup");
    case StreamSession::NativeAttach::kSubscriberClosed:
      (*view)->Abort();
      return Fail("subscription closed during native startup");
    case StreamSession::NativeAttach::kAttached:
      break;
  }
  {
    MutexLock lock(registry_->mu);
    registry_->mirrors[sub->id()] = *view;
  }
  (*view)->Run();
  return *view;
}

Status Manager::StopNativeViews(const Context& ctx,
                                const std::vector<std::shared_ptr<NativeView>>& views) {
  // All views are told to stop before any is waited for, so they wind down side by side and share
  // the context's time. Errors are read only once every view has exited.
  for (const auto& view : views) view->Stop();
  for (const auto& view : views) {
    if (!view->WaitExited(ctx)) return Fail(ctx.Err());
  }
  for (const auto& view : views) {
    if (auto err = view->cleanup_error()) return Fail(*err);
  }
  return {};
}

bool Manager::WaitNativeStarts(MutexLock& lock, const Context& ctx,
                               const std::string& tmux_name) {
  auto pending = [&]() REQUIRES(registry_->mu) {
    return tmux_name.empty() ? native_starts_ > 0 : native_starts_by_session_.contains(tmux_name);
  };
  while (pending()) {
    if (ctx.Done()) return false;
    native_starts_cv_.WaitFor(lock, std::chrono::milliseconds(10));
  }
  return true;
}

size_t Manager::native_view_count() const {
  MutexLock lock(registry_->mu);
  return registry_->mirrors.size();
}

Status Manager::CloseSession(const Context& ctx, const std::string& tmux_name) {
  std::shared_ptr<StreamSession> stream;
  std::vector<std::shared_ptr<NativeView>> views;
  {
    MutexLock lock(registry_->mu);
    retiring_.insert(tmux_name);
    // The stream is then left to end with the tmux session.
    if (!WaitNativeStarts(lock, ctx, tmux_name)) return Fail(ctx.Err());
    if (auto it = registry_->sessions.find(tmux_name); it != registry_->sessions.end()) {
      stream = it->second;
    }
    for (const auto& [id, view] : registry_->mirrors) {
      if (view->tmux_name() == tmux_name) views.push_back(view);
    }
  }
  if (stream) stream->Fail(Error(kStreamEnded));
  return StopNativeViews(ctx, views);
}

void Manager::Close() {
  std::vector<std::shared_ptr<StreamSession>> streams;
  std::vector<std::shared_ptr<NativeView>> views;
  {
    MutexLock lock(registry_->mu);
    if (closed_) return;
    closed_ = true;
  }
  lifecycle_.Cancel();
  {
    MutexLock lock(registry_->mu);
    (void)WaitNativeStarts(lock, Context::Background(), "");
    for (auto& [name, stream] : registry_->sessions) streams.push_back(stream);
    registry_->sessions.clear();
    for (auto& [id, view] : registry_->mirrors) views.push_back(view);
  }
  for (auto& stream : streams) stream->Fail(Error(kStreamEnded));
  if (auto st = StopNativeViews(Context::Background().WithTimeout(std::chrono::seconds(4)), views);
      !st) {
    Logf("[termdiag] close.native err=%s", st.error().text().c_str());
  }
}

// Adds no subscriber, so it neither resizes the window nor gives the stream a viewer whose leaving
// would end it.
Result<SnapshotResult> Manager::Snapshot(const Context& ctx, const std::string& tmux_name) {
  auto stream = EnsureStream(ctx, tmux_name);
  if (!stream) return Fail(stream.error());
  auto snap = (*stream)->CaptureCheckpoint(ctx);
  if (!snap) return Fail(snap.error());
  return SnapshotResult{std::move(snap->payload), snap->sequence};
}

Result<SnapshotResult> Manager::SnapshotForDevice(const Context& ctx,
                                                  const std::string& tmux_name,
                                                  const std::string& device_id) {
  auto stream = EnsureStream(ctx, tmux_name);
  if (!stream) return Fail(stream.error());
  // A snapshot cannot bring back what a native view showed: the phone's
  // emulator holds the client's screen, not the pane's.
  if ((*stream)->DeviceHasNativeView(device_id)) return Fail(kNativeRecoveryRequired, kNativeRecoveryRequiredKind);
  auto snap = (*stream)->CaptureCheckpoint(ctx);
  if (!snap) return Fail(snap.error());
  return SnapshotResult{std::move(snap->payload), snap->sequence};
}

}  // namespace tiderun::stream
