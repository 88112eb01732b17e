// One control-mode client per watched tmux session: the single source of the
// session's live output.
//
// A StreamSession runs "tmux -C attach-session -t =<name>" and reads its
// control protocol line by line on one reader thread. Every non-empty chunk
// of pane output gets the next sequence number (from 1) and is offered to the
// queue of every subscriber; the same bytes are shared by all of them. Other
// code runs tmux commands through the same client (RunCommandBatch) so that a
// reply can be placed exactly between two output sequence numbers: the
// boundary is the last sequence published before the first reply block began.
//
// Reading. The reader cuts tmux's output into lines and frames them with
// tmux::ReplyFramer (host/tmux/framer.h): reply blocks are told apart from
// pane output there, and blocks tmux ran for someone else are skipped.
// Output that arrives between two reply blocks of one batch, or a foreign
// block after the first reply block, makes the batch fail with an
// interleaving error: its replies would not describe one moment.
//
// Subscribers (subscriber.h). Each has a queue of 128 entries that only the
// reader fills, never waiting; a subscriber whose queue is full is dropped on
// the spot and sent a "terminal.gap" event, so one slow viewer never delays
// the others or the reading of tmux. Each subscriber has its own delivery
// thread that turns entries into "terminal.output" events for its publisher.
// A subscriber served by a native view (native.h) gets that view's packets
// through the same queue and none of the stream's output.
//
// Ending. A stream ends once, in Fail: when reading stops, an output line
// cannot be parsed, a command cannot be written or is abandoned, its last
// subscriber leaves or is dropped, or its session or the manager closes.
// Fail closes the subscribers, kills the control client (closing its input
// instead can crash tmux 3.3a, see control_client.h), waits until tmux has
// let go of it and forgets the stream in the manager's registry, so the next
// user starts a fresh client (whose numbers start again at 1).
//
// Locks: command_mu_ is held for one whole batch and taken before mu_; mu_
// guards the state below it and is never held while a publisher runs, a
// subscriber is closed, the child is waited for or a batch is finished. The
// daemon ignores SIGPIPE, so a write to a client that went away fails
// instead of ending the process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "host/model/event.h"
#include "host/stream/checkpoint.h"
#include "host/stream/control_client.h"
#include "host/stream/subscriber.h"
#include "host/tmux/framer.h"

namespace tiderun::stream {

inline constexpr size_t kReadBufferSize = 65536;

inline constexpr char kStreamClosed[] = "terminal stream is closed";
inline constexpr char kStreamEnded[] = "terminal stream closed";
inline constexpr char kCommandFailed[] = "tmux control command failed";

class NativeView;

// The manager's registry of streams, shared with the streams so a failing
// stream can forget itself even while the manager is going away.
struct Registry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<StreamSession>> sessions GUARDED_BY(mu);
  // Native views by subscription identifier, from their start until their
  // mirror session is removed.
  std::map<std::string, std::shared_ptr<NativeView>> mirrors GUARDED_BY(mu);
};

struct Snapshot {
  std::string payload;
  uint64_t sequence = 0;
  PaneCheckpoint checkpoint;
};

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  struct BatchResult {
    std::string output;
    uint64_t boundary = 0;
    // The incomplete character or escape sequence that ended the output up
    // to the boundary (see IncompleteTailStart).
    std::string tail;
  };

  // Spawns the control client for `name` (already checked against the
  // managed-name rule) and starts the reader. Error: "start tmux control
  // mode: ...".
  [[nodiscard]] static Result<std::shared_ptr<StreamSession>> Start(
      std::weak_ptr<Registry> registry, const std::string& binary, const std::string& socket,
      const std::string& name);
  // A stream without a child or reader, for tests that feed control lines
  // through HandleLine; commands are written to `command_fd` (not owned).
  static std::shared_ptr<StreamSession> ForTesting(const std::string& name, int command_fd);

  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  const std::string& name() const { return name_; }

  // Runs the commands as one line ("a ; b ; c") once the client is ready and
  // waits for their replies. Returns the reply text (every line followed by
  // "\n") and the boundary. Errors: "empty tmux command batch", "terminal
  // stream is closed", "write tmux control command: ..." (the stream fails),
  // the context's error (the stream fails with "tmux command cancelled:
  // ..."), "tmux control command failed", the interleaving errors, and the
  // error of a stream failure that ends the batch. Blocks.
  [[nodiscard]] Result<BatchResult> RunCommandBatch(const Context& ctx,
                                                    const std::vector<std::string>& commands);

  // How a batch of RunCommandsUntilRefused ended: tmux ran the first
  // `completed` commands; when `refused`, it refused the next one with the
  // message `refusal` (its reply text) and ran none after it.
  struct CommandsOutcome {
    size_t completed = 0;
    bool refused = false;
    std::string refusal;
  };
  // Runs the commands as one batch like RunCommandBatch, but a refusal
  // (%error) is an outcome instead of "tmux control command failed". On an
  // error, `*written` (when given) tells whether the command line was written
  // to tmux, which may then have run some of the commands. Blocks.
  [[nodiscard]] Result<CommandsOutcome> RunCommandsUntilRefused(
      const Context& ctx, const std::vector<std::string>& commands, bool* written);

  // The probe/capture/probe batch and the payload built from it. Blocks.
  [[nodiscard]] Result<Snapshot> CaptureCheckpoint(const Context& ctx);

  // Classifies one control line (without its line ending). Called by the
  // reader; public for tests that script the control protocol.
  void HandleLine(std::string_view line);

  // Numbers a chunk and offers it to every subscriber's queue; the bytes are
  // kept once and shared by all of them.
  void PublishOutput(std::string data);
  void MarkReady();
  void EndAttach();
  // Takes the stream off the registry's list, once it has wound down.
  void Unlist();
  // Keeps tail_ up to date with published output.
  void TrackTail(std::string_view data) REQUIRES(mu_);
  // Wakes the subscribers that were offered output since the last call.
  // Reader thread only.
  void WakeSubscribers();
  // Ends the stream (once). Never call with the registry's lock held.
  void Fail(const Error& err);

  // Registers a subscriber; false when the stream is closed. When `replace`
  // names a subscriber of this stream, it is taken out and returned through
  // `replaced` (the caller closes it after the lock); `check` decides under
  // the lock whether the replacement is allowed (false fails with the
  // caller's error).
  enum class AddOutcome { kAdded, kClosed, kForeignReplacement };
  AddOutcome AddSubscriber(const std::shared_ptr<Subscriber>& sub, const std::string& replace,
                           std::shared_ptr<Subscriber>* replaced);
  // Deletes the subscription; true when no subscriber is left. With
  // `retire_if_last` the stream then takes no new subscriber: the caller
  // ends it, and a viewer arriving meanwhile must get a fresh stream.
  bool RemoveSubscriber(const std::string& id, bool retire_if_last = false);
  // Takes out the subscribers `match` selects; returns them (to be closed by
  // the caller) and whether any is left. When it took the last one the
  // stream is retired as above: the caller ends it.
  std::vector<std::shared_ptr<Subscriber>> TakeSubscribers(
      const std::function<bool(const Subscriber&)>& match, bool* any_left);
  // Sets the size of every subscriber of the device on the session; true when
  // one was found.
  bool ResizeSubscribers(const std::string& session_id, const std::string& device_id, int columns,
                         int rows);
  // Whether the subscription is registered here and belongs to the device.
  bool HoldsSubscription(const std::string& id, const std::string& device_id) const;
  // Records `view` as the native view of `sub`. Checked under the stream's
  // lock: the stream must still be open and the subscriber not closed.
  enum class NativeAttach { kAttached, kStreamClosed, kSubscriberClosed };
  NativeAttach AttachNativeView(const std::shared_ptr<Subscriber>& sub,
                                const std::shared_ptr<NativeView>& view);
  // Forgets the view recorded under the subscription identifier, if it is
  // still `view`.
  void ForgetNativeView(const std::string& id, const NativeView* view);
  size_t native_view_count() const;
  // Whether a subscriber of the device here is served by a native view.
  bool DeviceHasNativeView(const std::string& device_id) const;
  // Sizes (columns, rows) of all subscribers.
  std::vector<std::pair<int, int>> SubscriberSizes() const;
  size_t SubscriberCount() const;

  // Waits until tmux has answered the attach. Until then other clients of
  // the server must leave the session alone: tmux 3.3a can crash when a
  // command such as copy-mode or resize-window meets a control client that
  // is still attaching. A stream that ended meanwhile counts as ready: it
  // has no client left.
  Status WaitReady(const Context& ctx);
  bool closed() const;
  uint64_t last_sequence() const;
  // tmux's standard error so far (kept for diagnostics).
  std::string stderr_text() const;
  // Waits until the stream has ended and its reader thread is gone. For
  // shutdown and tests.
  void WaitEnded();

 private:
  struct ActiveCommand;

  StreamSession(std::weak_ptr<Registry> registry, std::string name);
  void ReadLoop();
  // Reaps the client after reading stopped (ControlClient::Reap), then
  // takes the stream off the list and marks it ended.
  void ReapChild();
  // Runs one batch and returns it finished (or the error before it was
  // written); `*written` tells whether the command line went out.
  Result<std::shared_ptr<ActiveCommand>> RunBatch(const Context& ctx,
                                                  const std::vector<std::string>& commands,
                                                  bool* written);
  // Finishes a batch outside every lock.
  static void Finish(const std::shared_ptr<ActiveCommand>& batch, std::optional<Error> err);

  // Constant after construction.
  const std::weak_ptr<Registry> registry_;
  const std::string name_;

  // Started before the reader; reaped by the reader only.
  ControlClient client_;
  Mutex reader_mu_;
  std::thread reader_ GUARDED_BY(reader_mu_);  // joined or detached under the lock

  Mutex command_mu_ ACQUIRED_BEFORE(mu_);  // held for one whole batch

  // Reader thread only. While it hands out the lines of one read, output is
  // queued for the subscribers without waking them; they are woken once at
  // the end (WakeSubscribers). A wake-up per chunk and subscriber cost the
  // reader more than all its parsing, and tmux holds a pane's output back
  // while its control client lags.
  bool defer_wakeups_ = false;
  std::vector<std::shared_ptr<Subscriber>> unwoken_;

  mutable Mutex mu_;
  CondVar cv_;  // ready_, closed_, ended_ changes
  uint64_t last_seq_ GUARDED_BY(mu_) = 0;
  // Its last viewer left and it is about to end: no new subscriber joins.
  bool retired_ GUARDED_BY(mu_) = false;
  // The incomplete sequence at the end of the output published so far.
  std::string tail_ GUARDED_BY(mu_);
  std::shared_ptr<ActiveCommand> active_ GUARDED_BY(mu_);
  // The reply block the reader is in, or the foreign block it skips.
  tmux::ReplyFramer framer_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // The reader has finished and reaped the child (or there is none).
  bool ended_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Subscriber>> subs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<NativeView>> native_views_ GUARDED_BY(mu_);
  std::string stderr_ GUARDED_BY(mu_);
};

}  // namespace tiderun::stream
