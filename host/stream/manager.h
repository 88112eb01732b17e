// The stream manager: the daemon's single entry point for remote terminal
// viewing.
//
// A phone subscribes to a session with its screen size. The manager starts
// or reuses the session's control-mode stream (stream.h), registers a
// subscriber with its own delivery queue, fits the tmux window to the
// smallest viewer without exceeding the desktop terminal, waits briefly for
// the pane's program to redraw, takes a consistent snapshot and returns it
// with the sequence number from which live output continues: the viewer
// applies the snapshot and then every "terminal.output" chunk numbered above
// it. The manager re-fits the window when a viewer's size changes, hands it
// back to the desktop terminal when the last viewer leaves, and tears streams
// down when a session stops (CloseSession) or the daemon exits (Close).
//
// Built by the session service, which calls it for phones' terminal requests
// and when a session is stopped; the daemon closes it at shutdown.
//
// Window sizing works on the session's window only ("resize-window" and the
// window option window-size): the global window-size option is never set,
// because tmux 3.3a crashes when it is "manual" while a control client is
// attached and a window is created.
//
// Full-screen programs can instead be served by the native transport
// ("tmux-native-v1", native.h): when enabled, asked for and the pane is a
// single pane on the alternate screen, the subscriber gets a native view and
// the result carries the view's start packet instead of a snapshot.
//
// Threads and locks: callers run on request threads. The registry's mutex
// guards the stream map, the retiring names, the closed flag, the native
// views (mirrors) and the counts of native views being started; a stream's
// own mutex guards its subscribers and their sizes. Operations that visit
// many streams copy the list under the registry's mutex and then take each
// stream's mutex in turn; the two are never held together, except that a
// stream is spawned under the registry's mutex. tmux commands, publishing and
// closing run with no lock held. Subscribe, Snapshot and CloseSession block
// on tmux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "host/model/event.h"
#include "host/stream/native.h"
#include "host/stream/stream.h"
#include "host/tmux/client.h"

namespace tiderun::stream {

inline constexpr char kTransportRaw[] = "raw-v1";
inline constexpr char kTransportNative[] = "tmux-native-v1";
inline constexpr char kSessionClosing[] = "terminal session is closing";

struct SubscribeResult {
  std::string SubscriptionID;
  std::string Snapshot;  // the snapshot payload
  uint64_t Sequence = 0;
  int Columns = 0;
  int Rows = 0;
  bool Alternate = false;
  std::string Transport;
  bool CanReplace = false;
};

struct SnapshotResult {
  std::string payload;
  uint64_t sequence = 0;
};

class Manager {
 public:
  // `binary`: the tmux executable; `socket`: the daemon's private tmux
  // socket. The native transport counts as enabled unless
  // TIDERUN_ENABLE_NATIVE_TUI is exactly "0".
  Manager(std::string binary, std::string socket);
  // Closes everything still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool native_enabled() const { return native_enabled_; }

  // Subscribe with the raw transport, replacing nothing.
  [[nodiscard]] Result<SubscribeResult> Subscribe(const Context& ctx, const std::string& session_id,
                                                  const std::string& tmux_name,
                                                  const std::string& device_id,
                                                  model::Publisher publisher, int columns,
                                                  int rows);
  // Errors: "unsupported terminal transport", "invalid native subscription
  // nonce", "terminal stream publisher is required", "terminal stream is
  // closed", "replacement subscription belongs to another viewer", the stream
  // start errors, sizing errors ("terminal size is outside supported bounds"
  // and tmux's), the context's error while settling, and snapshot errors;
  // for the native transport also the errors of reading the pane state and
  // starting the view (native.h). A "tmux-native-v1" request whose pane does
  // not suit a native view, or made while the transport is disabled, is
  // served raw.
  [[nodiscard]] Result<SubscribeResult> SubscribeReplacing(
      const Context& ctx, const std::string& session_id, const std::string& tmux_name,
      const std::string& device_id, model::Publisher publisher, int columns, int rows,
      const std::string& transport, const std::string& native_nonce,
      const std::string& replace_id);

  // True when a subscription of the device on the session took the size.
  bool ResizeForDevice(const std::string& session_id, const std::string& device_id, int columns,
                       int rows);
  void Unsubscribe(const std::string& device_id, const std::string& subscription_id);
  void DisconnectDevice(const std::string& device_id);
  // Ends streaming for a session being stopped; from now on nothing streams
  // for the name ("terminal session is closing"). Waits for native views
  // still starting, then stops the session's views and waits until their
  // mirror sessions are gone; returns the first failed mirror removal.
  [[nodiscard]] Status CloseSession(const Context& ctx, const std::string& tmux_name);
  // Ends everything, native views and their mirror sessions included (up to
  // 4 s for those); later calls do nothing.
  void Close();

  // Native views recorded now (started and not yet cleaned up), for tests
  // and diagnostics.
  size_t native_view_count() const;

  // A consistent snapshot of the session's active pane, starting the stream
  // if none runs (such a stream stays until the session stops).
  [[nodiscard]] Result<SnapshotResult> Snapshot(const Context& ctx, const std::string& tmux_name);
  // The same for a device; refused ("native terminal recovery requires a new
  // subscription") while the device has a natively served subscriber here.
  [[nodiscard]] Result<SnapshotResult> SnapshotForDevice(const Context& ctx,
                                                         const std::string& tmux_name,
                                                         const std::string& device_id);

  // The running stream for the name, started when there is none. Errors:
  // "invalid internal tmux session name", "terminal session is closing",
  // "start tmux control mode: ...".
  [[nodiscard]] Result<std::shared_ptr<StreamSession>> EnsureStream(const Context& ctx,
                                                                    const std::string& tmux_name);
  // The stream recorded for the name, if any (for tests and diagnostics).
  std::shared_ptr<StreamSession> FindStream(const std::string& tmux_name) const;

  // The window size for the stream's viewers: the smallest viewer (columns
  // and rows each on its own, viewers below 20x5 not counting), bounded by the
  // desktop client's size when one is attached.
  static std::pair<int, int> FittedSize(const std::vector<std::pair<int, int>>& viewers,
                                        int desktop_columns, int desktop_rows, bool has_desktop);

  // How long a subscription waits for the pane's program to redraw after the
  // window changed size. Tests shorten it.
  std::chrono::milliseconds settle_wait{250};
  // Tests only: runs during a native start once the view's client is up and
  // before the view is recorded, given the subscription identifier.
  std::function<void(const std::string&)> before_native_attach;
  // Tests only: runs when a stream's last viewer has left, before the
  // session's window goes back to desktop sizing, given the tmux name.
  std::function<void(const std::string&)> before_desktop_restore;

 private:
  tmux::Client TmuxClient() const;
  void ApplySize(const std::shared_ptr<StreamSession>& stream);
  void RestoreDesktopSize(const std::string& tmux_name);
  // The last viewer of `left` has gone: its window goes back to desktop
  // sizing, unless a fresh stream of the same session has viewers by then.
  void ReleaseWindow(const std::shared_ptr<StreamSession>& left);
  std::vector<std::shared_ptr<StreamSession>> Streams() const;
  // Starts a native view for the subscriber, counted as a native start.
  [[nodiscard]] Result<std::shared_ptr<NativeView>> StartNativeView(
      const Context& ctx, const std::shared_ptr<StreamSession>& stream,
      const std::shared_ptr<Subscriber>& sub, const PaneCheckpoint& pane);
  // Stops the views and waits for each to be cleaned up; the first clean-up
  // error, or the context's error when it ends first.
  static Status StopNativeViews(const Context& ctx,
                                const std::vector<std::shared_ptr<NativeView>>& views);
  // Waits (under the registry's lock) until no native start for the name,
  // or none at all when the name is empty, is in progress.
  bool WaitNativeStarts(MutexLock& lock, const Context& ctx, const std::string& tmux_name)
      REQUIRES(registry_->mu);

  // Constant after construction.
  const std::string binary_;
  const std::string socket_;
  const bool native_enabled_;
  const std::shared_ptr<Registry> registry_;
  // Cancelled by Close: aborts native views still starting.
  const Context lifecycle_;

  bool closed_ GUARDED_BY(registry_->mu) = false;
  std::set<std::string> retiring_ GUARDED_BY(registry_->mu);
  int native_starts_ GUARDED_BY(registry_->mu) = 0;
  std::map<std::string, int> native_starts_by_session_ GUARDED_BY(registry_->mu);
  CondVar native_starts_cv_;  // signalled when a start ends
};

}  // namespace tiderun::stream
