#include "host/stream/native.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "host/stream/stream.h"
#include "host/tmux/gate.h"
#include "proto/native.h"
#include "proto/state_root.h"

namespace tiderun::stream {
namespace {

using namespace std::chrono_literals;

constexpr auto kMirrorRemovalLimit = 3s;
constexpr char kPaneStateInvalid[] = "invalid native pane state";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pane state

Result<NativePaneState> ParseNativePaneState(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = line;;) {
    size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() != 15) return Fail(kPaneStateInvalid);
  // The first 13 fields are the checkpoint line itself.
  size_t checkpoint_end = static_cast<size_t>(fields[13].data() - line.data()) - 1;
  auto pane = ParseCheckpoint(line.substr(0, checkpoint_end));
  if (!pane) return Fail(pane.error());
  return NativePaneState{*pane, fields[13] == "1" && fields[14] == "1"};
}

Result<NativePaneState> ReadNativePaneState(StreamSession& stream, const Context& ctx) {
  auto batch = stream.RunCommandBatch(
      ctx, {"display-message -p -t =" + stream.name() + ": '" + kNativePaneStateFormat + "'"});
  if (!batch) return Fail(batch.error());
  std::string_view line = batch->output;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return ParseNativePaneState(line);
}

bool NativeServable(const NativePaneState& state) {
  const PaneCheckpoint& p = state.pane;
  return state.single_paned && p.alternate && p.width >= 20 && p.width <= 400 && p.height >= 5 &&
         p.height <= 300;
}

// ---------------------------------------------------------------------------
// Reply scanner

std::string NativeReplies::Feed(std::string_view bytes) {
  std::string replies;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kGround:
        if (c == 0x1b) state_ = State::kEscape;
        break;
      case State::kEscape:
        if (c == 0x1b) {
          // stays
        } else if (c == '[') {
          params_.clear();
          state_ = State::kControl;
        } else if (c == 'P' || c == ']' || c == '^' || c == '_') {
          state_ = State::kString;
        } else {
          state_ = State::kGround;
        }
        break;
      case State::kControl:
        if (c >= 0x40 && c <= 0x7e) {
          params_.push_back(static_cast<char>(c));
          if (params_ == "c" || params_ == "0c") {
            replies += "\x1b[?1;2c";
          } else if (params_ == ">c" || params_ == ">0c") {
            replies += "\x1b[>0;0;0c";
          }
          params_.clear();
          state_ = State::kGround;
        } else if (params_.size() < kMaxParams) {
          params_.push_back(static_cast<char>(c));
        } else {
          params_.clear();  // too long to be a query: abandoned
          state_ = State::kGround;
        }
        break;
      case State::kString:
        if (c == 0x07) {
          state_ = State::kGround;
        } else if (c == 0x1b) {
          state_ = State::kStringEscape;
        }
        break;
      case State::kStringEscape:
        if (c == '\\') {
          state_ = State::kGround;
        } else if (c != 0x1b) {
          state_ = State::kString;
        }
        break;
    }
  }
  return replies;
}

// ---------------------------------------------------------------------------
// NativeView

NativeView::NativeView(const NativeTmux& tmux, std::string tmux_name, std::string mirror,
                       const std::shared_ptr<StreamSession>& stream,
                       const std::shared_ptr<Subscriber>& owner, std::weak_ptr<Registry> registry,
                       int columns, int rows)
    : tmux_(tmux),
      tmux_name_(std::move(tmux_name)),
      mirror_(std::move(mirror)),
      epoch_(owner->id()),
      device_id_(owner->device_id()),
      session_id_(owner->session_id()),
      publish_(owner->publisher()),
      stream_(stream),
      owner_(owner),
      registry_(std::move(registry)),
      columns_(columns),
      rows_(rows),
      ctx_(Context::Background().WithCancel()) {}

NativeView::~NativeView() {
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
  // client_ kills and reaps a client that is somehow still running.
}

Result<std::string> NativeView::Tmux(const Context& ctx, std::vector<std::string> args) const {
  const std::string name = args.empty() ? "" : args.front();
  Command command{.path = tmux_.binary, .env = {{"TMUX", ""}}};
  command.args = proto::TmuxServerArgs(tmux_.socket);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.combine_output = true;
  auto run = tiderun::Run(ctx, command);
  if (!run) return FailWrap("native tmux " + name, run.error());
  if (!run->Success()) {
    std::string said(TrimSpace(run->out));
    Error cause(run->timed_out && ctx.Done() ? ctx.Err().text()
                                             : run->Describe() + (said.empty() ? "" : ": " + said));
    return FailWrap("native tmux " + name, cause);
  }
  return std::move(run->out);
}

Result<std::shared_ptr<NativeView>> NativeView::Create(
    const Context& ctx, const NativeTmux& tmux, const std::shared_ptr<StreamSession>& stream,
    const std::shared_ptr<Subscriber>& owner, std::weak_ptr<Registry> registry,
    const PaneCheckpoint& pane) {
  auto suffix = RandomHex(16);
  if (!suffix) return Fail(suffix.error().Wrap("start native view"));
  std::shared_ptr<NativeView> view(new NativeView(tmux, stream->name(),
                                                  kNativeMirrorPrefix + *suffix, stream, owner,
                                                  std::move(registry), pane.width, pane.height));

  // A detached session grouped with the managed one: it shares the windows,
  // so the client attached to it shows the pane, and it can be killed
  // without touching them.
  Result<std::string> made = Fail("mirror session not made");
  {
    tmux::ScopedControlChange change;  // tmux tells control clients of a new session
    made = view->Tmux(ctx, {"new-session", "-d", "-s", view->mirror_, "-t", "=" + view->tmux_name_});
  }
  if (!made) return Fail(made.error());
  auto fail = [&](const Error& err) -> std::unexpected<Error> {
    view->Abort();
    return std::unexpected(err);
  };
  if (auto off = view->Tmux(ctx, {"set-option", "-t", "=" + view->mirror_ + ":", "status", "off"});
      !off) {
    return fail(off.error());
  }
  if (ctx.Done()) return fail(ctx.Err().Wrap("start native view"));

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return fail(ErrnoError("start native view", errno));
  view->wake_read_ = wake[0];
  view->wake_write_ = wake[1];

  // Read-only (typing into the view never reaches the pane) and without
  // environment updates; the terminal is an xterm of the pane's size.
  std::vector<std::string> args = proto::TmuxServerArgs(tmux.socket);
  args.insert(args.end(), {"attach-session", "-r", "-E", "-t", "=" + view->mirror_});
  auto client = terminal::PtyChild::Start(
      {.path = tmux.binary,
       .args = std::move(args),
       .env = {{"TERM", "xterm-256color"}, {"TMUX", ""}},
       .size = {static_cast<unsigned short>(pane.width), static_cast<unsigned short>(pane.height)}});
  if (!client) return fail(client.error().Wrap("start native view"));
  {
    MutexLock lock(view->mu_);
    view->client_ = std::move(*client);
    view->client_pid_ = view->client_.pid();
    view->master_ = view->client_.master_fd();
  }
  return view;
}

void NativeView::Run() {
  auto self = shared_from_this();
  // The reader and the monitor are joined by the exit watcher, which is
  // started last and keeps the view alive until it is done. It stays
  // detached: Stop never waits, the view may be let go of while the watcher
  // still removes the mirror (3 s at most), and the watcher's own reference
  // is often the last, so a view owning it would join it from itself.
  reader_ = std::thread([self] { self->ReadLoop(); });
  monitor_ = std::thread([self] { self->Monitor(); });
  std::thread([self] { self->WatchExit(); }).detach();
}

void NativeView::Abort() {
  Stop();
  {
    MutexLock lock(mu_);
    if (client_.running() && !client_reaped_) client_.Wait();
    client_reaped_ = true;
  }
  CloseDescriptors();
  RemoveMirror();
  {
    MutexLock lock(mu_);
    exited_ = true;
  }
  exited_cv_.NotifyAll();
}

void NativeView::CloseDescriptors() {
  // Only after Stop (which writes the wake pipe once) and with no reader.
  MutexLock lock(mu_);
  client_.CloseMaster();
  master_ = -1;
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

void NativeView::Stop() {
  std::call_once(stop_once_, [&] {
    ctx_.Cancel();
    if (wake_write_ >= 0) {
      char b = 1;
      (void)!write(wake_write_, &b, 1);
    }
    MutexLock lock(mu_);
    // Never signal a reaped client: its process group may belong to someone
    // else by now.
    if (client_.running() && !client_reaped_) client_.Signal(SIGKILL);
  });
}

void NativeView::Invalidate(const std::string& reason) {
  if (ctx_.Done()) return;
  std::call_once(invalidate_once_, [&] {
    if (ctx_.Done()) return;
    // Closing the owner stops the view; the subscription itself stays
    // registered until the viewer replaces it or unsubscribes.
    if (auto owner = owner_.lock()) owner->Close();
    Stop();
    Logf("[termdiag] native.invalidated sub=%s reason=%s", ShortID(epoch_).c_str(),
         reason.c_str());
    model::Event gap;
    gap.type = "terminal.gap";
    gap.schema_version = 1;
    gap.device_id = device_id_;
    gap.session_id = session_id_;
    gap.subscription_id = epoch_;
    gap.created_at_ms = NowMs();
    (void)publish_(gap);
  });
}

bool NativeView::WaitExited(const Context& ctx) const {
  MutexLock lock(mu_);
  while (!exited_) {
    if (ctx.Done()) return false;
    exited_cv_.WaitFor(lock, 10ms);
  }
  return true;
}

std::optional<Error> NativeView::cleanup_error() const {
  MutexLock lock(mu_);
  return cleanup_err_;
}

void NativeView::ReadLoop() {
  std::vector<char> buf(kNativeReadSize);
  NativeReplies replies;
  uint64_t packets = 0;
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Invalidate("pty-read");
      return;
    }
    if (fds[1].revents != 0 || ctx_.Done()) return;
    ssize_t got = read(master_, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The terminal hung up. When that is because the client ended, the
      // exit watcher reports it ("client-exit"); the hang-up can be seen a
      // moment before the ended client can be waited for.
      if (!ClientEnded(50ms)) Invalidate("pty-read");
      return;
    }
    if (ctx_.Done()) return;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    if (std::string answer = replies.Feed(chunk); !answer.empty()) {
      if (fail_reply_writes_for_testing.load() || !WriteAll(master_, answer)) {
        Invalidate("reply-failed");
        return;
      }
    }
    auto packet = proto::NativeData(epoch_, chunk);
    auto owner = owner_.lock();
    if (!packet || !owner) {
      Invalidate("pty-read");
      return;
    }
    if (!owner->TryEnqueue({++packets, std::make_shared<const std::string>(std::move(*packet))})) {
      if (!owner->closed()) Invalidate("queue-overflow");
      return;
    }
  }
}

void NativeView::Monitor() {
  while (ctx_.SleepFor(kProbeInterval)) {
    // The probe has a limit of its own rather than the view's context: a
    // batch abandoned midway would take the whole control stream down, so
    // a view being stopped lets its last probe finish.
    Result<NativePaneState> state = Fail(kStreamClosed);
    if (auto stream = stream_.lock()) {
      state = ReadNativePaneState(*stream, Context::Background().WithTimeout(kProbeLimit));
    }
    if (ctx_.Done()) return;
    if (!state || !state->single_paned || !state->pane.alternate ||
        state->pane.width != columns_ || state->pane.height != rows_) {
      Invalidate("pane-mode-or-size-changed");
      return;
    }
  }
}

bool NativeView::ClientEnded(std::chrono::milliseconds grace) const {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(client_pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r != 0 && errno == EINTR) continue;
    // ECHILD: the exit watcher has reaped it already.
    if ((r == 0 && info.si_pid != 0) || (r != 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

bool NativeView::ReapClient() {
  MutexLock lock(mu_);
  if (client_reaped_) return true;
  if (client_.TryWait()) client_reaped_ = true;
  return client_reaped_;
}

void NativeView::WatchExit() {
  // Wait for the end without reaping, so that Stop can signal the client's
  // process group up to the moment it is reaped under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(client_pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  while (!ReapClient()) std::this_thread::sleep_for(1ms);
  Invalidate("client-exit");
  Stop();
  if (reader_.joinable()) reader_.join();
  if (monitor_.joinable()) monitor_.join();
  CloseDescriptors();
  RemoveMirror();
  bool cleaned;
  {
    MutexLock lock(mu_);
    cleaned = !cleanup_err_.has_value();
  }
  if (cleaned) {
    // After a failed removal the view stays recorded, so that whoever stops
    // the views learns of the mirror left behind.
    if (auto stream = stream_.lock()) stream->ForgetNativeView(epoch_, this);
    if (auto registry = registry_.lock()) {
      std::shared_ptr<NativeView> self_ref;  // released after the lock
      MutexLock lock(registry->mu);
      auto it = registry->mirrors.find(epoch_);
      if (it != registry->mirrors.end() && it->second.get() == this) {
        self_ref = std::move(it->second);
        registry->mirrors.erase(it);
      }
    }
  }
  {
    MutexLock lock(mu_);
    exited_ = true;
  }
  exited_cv_.NotifyAll();
}

void NativeView::RemoveMirror() {
  ctx_.Cancel();
  Result<std::string> killed = Fail("mirror session not killed");
  {
    tmux::ScopedControlChange change;  // tmux tells control clients of a closed session
    killed = Tmux(Context::Background().WithTimeout(kMirrorRemovalLimit),
                  {"kill-session", "-t", "=" + mirror_});
  }
  if (!killed) {
    Logf("[termdiag] native.cleanup sub=%s err=%s", ShortID(epoch_).c_str(),
         killed.error().text().c_str());
  }
  MutexLock lock(mu_);
  if (!killed) {
    cleanup_err_ = killed.error();
  } else {
    cleanup_err_.reset();
  }
}

}  // namespace tiderun::stream
