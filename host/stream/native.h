// Native views: serving one subscriber the raw output of a real tmux client.
//
// Control-mode output carries only what the pane's program writes; a
// full-screen program (an editor, an agent's text interface) looks right on a
// phone only when the phone's emulator sees what a terminal attached to tmux
// sees. A native view gives one subscriber exactly that: it creates a hidden
// mirror session grouped with the managed one ("new-session -d -s
// tr_mirror_<32 hex> -t =<name>", status line off), attaches a read-only tmux
// client to the mirror on a pseudo-terminal of the pane's size, answers the
// device-attribute queries tmux sends to that terminal, and forwards every
// chunk the client writes (at most 32768 bytes) as a numbered data packet
// (proto/native.h) through the subscriber's own queue and delivery thread.
//
// A view only holds while the pane stays as it was when the view started: a
// single window with a single pane, on the alternate screen, of the same
// size. The monitor probes that through the stream ten times a second; the
// first difference, a failed probe, a failed reply write, a full queue, the
// end of the terminal or the client's exit invalidates the view: the owner is
// closed, one "terminal.gap" event (without a sequence) goes to its publisher
// and the phone subscribes again. A view that is stopped (owner closed,
// replaced or unsubscribed, stream failed, session stopped, manager closed)
// reports nothing.
//
// Threads: per live view three, started by Run(): the exit watcher (waits
// for the client, then removes the mirror and the view's records), the
// reader and the monitor. The exit watcher joins the other two before it
// closes the terminal, so no descriptor is closed under a thread still
// reading it; it is detached and keeps the view alive until it is done.
// Stop() and Invalidate() run once each and may be called from any thread;
// neither blocks. The reader and the monitor check the view's context before
// acting, so a view being stopped never reports a fault.
//
// Locks: the view's mu_ guards the client process (signalling and reaping).
// It is never held while another lock is taken.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "host/model/event.h"
#include "host/stream/checkpoint.h"
#include "base/pty.h"

namespace tiderun::stream {

class StreamSession;
class Subscriber;
struct Registry;

inline constexpr char kNativeMirrorPrefix[] = "tr_mirror_";
inline constexpr size_t kNativeReadSize = 32768;
inline constexpr char kNativeRecoveryRequired[] =
    "native terminal recovery requires a new subscription";
inline constexpr ErrorKind kNativeRecoveryRequiredKind{"native recovery required"};

// The pane-state probe of a native view: the checkpoint format followed by
// the session's window count and the window's pane count (15 fields).
inline constexpr char kNativePaneStateFormat[] =
    "lumenfold-state-v1|#{pane_id}|#{pane_width}|#{pane_height}|#{cursor_x}|#{cursor_y}|"
    "#{scroll_region_upper}|#{scroll_region_lower}|#{alternate_on}|#{origin_flag}|#{wrap_flag}|"
    "#{insert_flag}|#{cursor_flag}|#{session_windows}|#{window_panes}";

struct NativePaneState {
  PaneCheckpoint pane;
  bool single_paned = false;  // exactly one window with exactly one pane
};

// Parses the probe's reply (one final "\n" already removed). Errors:
// "invalid native pane state" (not 15 fields) and ParseCheckpoint's.
[[nodiscard]] Result<NativePaneState> ParseNativePaneState(std::string_view line);

// Runs the probe through the stream's control client. Blocks.
[[nodiscard]] Result<NativePaneState> ReadNativePaneState(StreamSession& stream,
                                                          const Context& ctx);

// Whether a native view can serve the pane: one window with one pane, on the
// alternate screen, 20..400 columns by 5..300 rows.
bool NativeServable(const NativePaneState& state);

// Answers the terminal queries in the attached client's output. tmux asks
// its terminal for device attributes when it attaches; the primary (ESC [ c
// or ESC [ 0 c) and secondary (ESC [ > c or ESC [ > 0 c) queries are answered
// as a plain VT100-class terminal would, everything else is left unanswered.
// Control strings (OSC, DCS, PM, APC) are skipped whole, so a query inside
// one is not answered. The state lives across calls: a query split over two
// reads is answered once. Not thread-safe (the reader owns it).
class NativeReplies {
 public:
  // The answers owed for `bytes`, concatenated in order (often empty).
  std::string Feed(std::string_view bytes);

 private:
  enum class State { kGround, kEscape, kControl, kString, kStringEscape };
  static constexpr size_t kMaxParams = 128;
  State state_ = State::kGround;
  std::string params_;
};

// Where a view runs its tmux commands and client.
struct NativeTmux {
  std::string binary;  // the tmux executable
  std::string socket;  // the daemon's private tmux socket
};

class NativeView : public std::enable_shared_from_this<NativeView> {
 public:
  // Steps of a start that need no lock: draws the mirror name, creates the
  // mirror session, turns its status line off and starts the read-only
  // client on a terminal of the pane's size. `ctx` limits the tmux commands.
  // Errors: "native tmux <command>: ...", "start native view: ...". A
  // mirror created so far is removed before an error is returned.
  [[nodiscard]] static Result<std::shared_ptr<NativeView>> Create(
      const Context& ctx, const NativeTmux& tmux, const std::shared_ptr<StreamSession>& stream,
      const std::shared_ptr<Subscriber>& owner, std::weak_ptr<Registry> registry,
      const PaneCheckpoint& pane);

  ~NativeView();
  NativeView(const NativeView&) = delete;
  NativeView& operator=(const NativeView&) = delete;

  // Starts the exit watcher, the reader and the monitor. Call once, after
  // the view is recorded in its stream and the registry.
  void Run();
  // Ends a view that never ran: stops it, reaps the client and removes the
  // mirror. Blocks (a few milliseconds; the mirror removal at most 3 s).
  void Abort();

  // Ends the view: cancels its context and kills the client; the exit
  // watcher then removes the mirror. Once; never blocks.
  void Stop();
  // Ends the view for a fault (once, and only while the view is live): the
  // owner is closed, the reason logged and one "terminal.gap" event
  // published to the owner's publisher.
  void Invalidate(const std::string& reason);

  // Waits until the client has been reaped and the mirror removed (false
  // when the context ended first).
  bool WaitExited(const Context& ctx) const;
  // The error of removing the mirror, once exited.
  std::optional<Error> cleanup_error() const;

  const std::string& epoch() const { return epoch_; }
  const std::string& mirror() const { return mirror_; }
  const std::string& tmux_name() const { return tmux_name_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  pid_t client_pid() const { return client_pid_; }

  // How often the monitor probes the pane, and how long one probe may take.
  static constexpr std::chrono::milliseconds kProbeInterval{100};
  static constexpr std::chrono::milliseconds kProbeLimit{2000};
  // Tests only: every write of answers to a client's terminal fails.
  static inline std::atomic<bool> fail_reply_writes_for_testing{false};

 private:
  NativeView(const NativeTmux& tmux, std::string tmux_name, std::string mirror,
             const std::shared_ptr<StreamSession>& stream,
             const std::shared_ptr<Subscriber>& owner, std::weak_ptr<Registry> registry,
             int columns, int rows);

  // Runs tmux with the view's socket; the combined output, or "native tmux
  // <command>: ...".
  [[nodiscard]] Result<std::string> Tmux(const Context& ctx, std::vector<std::string> args) const;
  void ReadLoop();
  void Monitor();
  void WatchExit();
  // Kills the mirror session (3 s at most) and keeps the outcome.
  void RemoveMirror();
  // Closes the terminal and the wake pipe, once the reader is gone.
  void CloseDescriptors();
  // Reaps the client if it has ended (true when it is reaped).
  bool ReapClient();
  // Whether the client has ended (or been reaped), waiting up to `grace`.
  bool ClientEnded(std::chrono::milliseconds grace) const;

  // Constant after construction.
  const NativeTmux tmux_;
  const std::string tmux_name_;
  const std::string mirror_;
  const std::string epoch_;  // the owner's subscription identifier
  const std::string device_id_;
  const std::string session_id_;
  const model::Publisher publish_;  // the owner's
  const std::weak_ptr<StreamSession> stream_;
  const std::weak_ptr<Subscriber> owner_;
  const std::weak_ptr<Registry> registry_;
  const int columns_;
  const int rows_;
  const Context ctx_;  // the view's own; cancelled when it stops
  pid_t client_pid_ = -1;
  int wake_read_ = -1;   // the reader wakes when Stop writes to wake_write_
  int wake_write_ = -1;
  int master_ = -1;      // the client's terminal; read by the reader, closed by the exit watcher

  std::once_flag stop_once_;
  std::once_flag invalidate_once_;

  mutable Mutex mu_;
  mutable CondVar exited_cv_;
  terminal::PtyChild client_ GUARDED_BY(mu_);
  bool client_reaped_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;
  std::optional<Error> cleanup_err_ GUARDED_BY(mu_);

  // Owned by the exit watcher, which joins them.
  std::thread reader_;
  std::thread monitor_;
};

}  // namespace tiderun::stream
