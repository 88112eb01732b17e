// The session service's terminal operations for phones: subscribing,
// snapshots, input, keys, scrolling, scroll frames and resizing.
//
// The remote handler calls these through the service's thin forwards (its
// handler::Operations methods), on the threads that serve the relay's
// requests; tests call them through the service too. Every operation resolves
// the session to a live managed one first (ActiveSession); those that change
// the terminal then check the caller's control lease, so input from a device
// without control never reaches tmux. Terminal content for a device with a
// terminal key is sealed per event before it reaches the caller's publisher.
//
// Owns nothing of its own beyond its options: the store, the stream manager
// and the lease manager are shared with the service, each safe from any thread
// under its own lock, and the sealing is the service's, constant after
// construction. There is no lock here, and none is held while publishing.
// Every operation blocks on tmux: a "has-session" to resolve the session
// (input and keys skip it while the session's control-mode stream runs),
// then the tmux command itself or the stream's; a subscription also waits
// for its stream to start and settle, and StreamScrollFrames blocks for its
// whole duration.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "host/model/event.h"
#include "host/remote/lease.h"
#include "host/remote/sealing.h"
#include "host/store/store.h"
#include "host/stream/manager.h"
#include "host/tmux/client.h"
#include "host/tmux/input.h"
#include "host/tmux/runtime.h"

namespace tiderun::session {

inline constexpr char kInputTooLarge[] = "terminal input exceeds size limit";
inline constexpr size_t kMaxTerminalInput = 32768;
// How often scroll frames tick.
inline constexpr std::chrono::milliseconds kScrollFrameTick{16};

class TerminalOps {
 public:
  struct Options {
    std::shared_ptr<store::Store> store;
    tmux::Runtime tmux;  // empty Path: no usable tmux
    std::string tmux_socket;
    std::shared_ptr<stream::Manager> streams;
    std::shared_ptr<remote::LeaseManager> leases;
    // The service's sealing; not owned, outlives this.
    const remote::Sealing* sealing = nullptr;
  };
  explicit TerminalOps(Options options) : options_(std::move(options)) {}

  // The record of a live session and the tmux it runs on.
  [[nodiscard]] Result<std::pair<model::TerminalSession, tmux::Runtime>> ActiveSession(
      const Context& ctx, const std::string& session_id);

  std::optional<std::string> TerminalEncryptionKey(const std::string& device_id);
  // The raw transport, replacing nothing.
  [[nodiscard]] Result<stream::SubscribeResult> TerminalSubscribe(const Context& ctx,
                                                                  const std::string& session_id,
                                                                  const std::string& device_id,
                                                                  model::Publisher publisher,
                                                                  int columns, int rows);
  [[nodiscard]] Result<stream::SubscribeResult> TerminalSubscribeWithTransport(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      model::Publisher publisher, int columns, int rows, const std::string& transport,
      const std::string& native_nonce);
  // The requested transport only for a device with a terminal key; others
  // are served "raw-v1".
  [[nodiscard]] Result<stream::SubscribeResult> TerminalSubscribeReplacing(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      model::Publisher publisher, int columns, int rows, const std::string& transport,
      const std::string& native_nonce, const std::string& replaces_subscription_id);
  [[nodiscard]] Result<stream::SnapshotResult> TerminalSnapshot(const Context& ctx,
                                                                const std::string& session_id);
  [[nodiscard]] Result<stream::SnapshotResult> TerminalSnapshotForDevice(
      const Context& ctx, const std::string& session_id, const std::string& device_id);
  void UnsubscribeTerminal(const std::string& device_id, const std::string& subscription_id);
  // More than kMaxTerminalInput bytes fail before anything else.
  [[nodiscard]] Status TerminalInput(const Context& ctx, const std::string& session_id,
                                     const std::string& device_id, const std::string& lease_id,
                                     std::string_view data);
  [[nodiscard]] Status TerminalKey(const Context& ctx, const std::string& session_id,
                                   const std::string& device_id, const std::string& lease_id,
                                   const std::string& key);
  [[nodiscard]] Result<tmux::ScrollStats> TerminalScroll(const Context& ctx,
                                                         const std::string& session_id,
                                                         const std::string& device_id,
                                                         const std::string& lease_id,
                                                         const std::string& direction, int lines);
  // Scrolls a little every 16 ms for `duration` (0 or less: 200 ms), `lines`
  // (0 or less: 8) in all, publishing the visible pane as "terminal.frame"
  // after each tick, numbered from 1. Ends quietly with the duration or the
  // context; a scroll or publish error ends it with that error. Blocks for
  // the whole duration.
  [[nodiscard]] Status StreamScrollFrames(const Context& ctx, const std::string& session_id,
                                          const std::string& device_id, const std::string& lease_id,
                                          const std::string& direction, int lines,
                                          std::chrono::milliseconds duration,
                                          model::Publisher publisher);
  // Fits the device's subscription on the session; without one (or for a
  // size below 20x5) the window goes back to desktop sizing.
  [[nodiscard]] Status TerminalResize(const Context& ctx, const std::string& session_id,
                                      const std::string& device_id, const std::string& lease_id,
                                      int columns, int rows);

 private:
  bool TmuxAvailable() const { return !options_.tmux.Path.empty(); }
  tmux::Client TmuxClient() const;
  // The tmux name of a live session whose control lease the device holds.
  // InputSession is ControlledSession for typing: a running control-mode
  // stream of the session proves it exists without asking tmux. Returns the
  // tmux name and that stream (null when none runs).
  Result<std::pair<std::string, std::shared_ptr<stream::StreamSession>>> InputSession(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      const std::string& lease_id);
  Result<std::string> ControlledSession(const Context& ctx, const std::string& session_id,
                                        const std::string& device_id, const std::string& lease_id);

  const Options options_;  // constant after construction
};

// How a scroll-frame stream spreads its lines: the duration (0 or less: 200
// ms), the lines (0 or less: 8) and the lines per 16-ms frame, lines divided
// by the whole number of frames (at least 1).
struct ScrollFramePlan {
  std::chrono::milliseconds duration{0};
  int lines = 0;
  double step = 0;
};
ScrollFramePlan PlanScrollFrames(int lines, std::chrono::milliseconds duration);
// Adds one frame's step to the running remainder and takes its whole lines
// out of it (truncated towards zero); returns them.
int TakeWholeLines(double& remainder, double step);

}  // namespace tiderun::session
