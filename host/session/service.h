// The session service: the centre of the daemon. Every request about managed
// sessions, local or remote, ends here.
//
// It creates sessions (a reserved record, a detached tmux session running the
// user's login shell, a terminal window attached to it), reopens, stops,
// renames and focuses them, chooses the default terminal application, builds
// the snapshot the app shows and the session list phones see, reconciles the
// stored records with what tmux reports, publishes session events and watches
// the app's process.
//
// Parts with their own headers do the rest; the service owns each and its
// public methods for them are thin forwards: Control (control leases),
// Pairing, Approvals, AgentReports (agent states, notices and hooks) and
// TerminalOps (the terminal operations of phones).
//
// Threads: calls come concurrently from the local API's connection threads
// (and later from the relay). Each store call is atomic under the store's own
// lock; on top of that every read-change-write of one record (reconciliation,
// create, stop, reattach, rename) runs under that record's lock and re-reads
// the record inside it, so a reconciliation can never write back a copy that
// a concurrent rename or stop has made stale. Record locks are never held
// while publishing. Watcher threads of WatchAppProcess run until their process
// is gone or the stop context ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/agents/reports.h"
#include "host/api/service.h"
#include "host/config/paths.h"
#include "host/handler/operations.h"
#include "host/model/event.h"
#include "host/remote/lease.h"
#include "host/remote/relay_http.h"
#include "host/remote/sealing.h"
#include "host/session/agent_reports.h"
#include "host/session/approvals.h"
#include "host/session/control.h"
#include "host/session/errors.h"
#include "host/session/pairing.h"
#include "host/session/terminal_ops.h"
#include "host/store/store.h"
#include "host/stream/manager.h"
#include "host/terminal/desktop.h"
#include "host/tmux/client.h"
#include "host/tmux/runtime.h"

namespace tiderun::session {

// Texts of failures that originate here (errors.h has those its parts share).
inline constexpr char kNoLoginShell[] = "找不到可用的登录 Shell";
inline constexpr char kTmuxSessionGoneLocally[] = "tmux 会话已不存在；可能已被本机显式终止";
inline constexpr char kNoAttach[] = "终端窗口已请求打开，但未检测到 tmux attach";
inline constexpr char kNoAttachWarning[] =
    "终端窗口已请求打开，但未检测到 tmux attach；请检查终端命令或自动化权限";
inline constexpr char kConfirmationRequired[] = "停止终端会话需要明确确认";
inline constexpr char kNoFocusedSession[] = "前台终端没有对应的托管会话";
inline constexpr char kTerminalNotInstalled[] = "所选终端未安装或不受支持";

struct ServiceOptions {
  std::string version;
  config::Paths paths;
  std::shared_ptr<store::Store> store;
  tmux::Runtime tmux;               // empty Path: no usable tmux
  std::optional<Error> tmux_error;  // why discovery found none
  std::shared_ptr<terminal::Desktop> desktop;
  model::Publisher publisher;  // empty: events go nowhere
  // Fills the relay members of the host status; empty: no relay.
  std::function<void(model::HostStatus&)> relay_status;
  // Stops the daemon when the watched app is gone. The daemon's default sends
  // SIGTERM to its own process so the normal shutdown runs.
  std::function<void()> stop_daemon;
  // How often WatchAppProcess looks for the app's process.
  std::chrono::milliseconds watch_interval{10000};
  // How long a new window has to attach its tmux client.
  std::chrono::milliseconds attach_wait{4000};
  // Where the user's home is; empty uses $HOME. The agents' hook settings
  // live under it.
  std::string home;
  // The wall clock of agent states and notices; empty is the system clock.
  agents::AgentTable::Clock clock;
  // The relay's HTTP endpoints for pairing; null without a relay connection.
  std::shared_ptr<remote::RelayHttp> relay;
  // The clock of control leases; empty is the steady and system clocks.
  remote::LeaseManager::Clock lease_clock;
  // The clock of approval requests; empty is the steady and system clocks.
  remote::ApprovalManager::Clock approval_clock;
  // Tests: runs once a reconciliation has listed tmux's sessions, before it
  // looks at the records.
  std::function<void()> reconcile_listed;
};

class Service : public api::LocalService, public handler::Operations {
 public:
  explicit Service(ServiceOptions options);
  ~Service() override;

  // Returns the window of every live session to desktop sizing, undoing a size
  // a phone viewer left behind when the previous daemon stopped.
  void ResetStaleWindowSizes(const Context& ctx);
  // Kills the mirror sessions of native views that a killed daemon left on
  // the private tmux server. Called at start-up, before any view exists.
  void RemoveStaleMirrors(const Context& ctx);

  // Releases what the service holds, the terminal streams included. Called
  // once at shutdown.
  void Close();

  // The terminal stream manager, for the terminal operations of remote
  // viewers. Made at construction; never null.
  const std::shared_ptr<stream::Manager>& Streams() const { return streams_; }

  Result<model::Snapshot> Snapshot(const Context& ctx) override;
  // The sessions as phones see them, after reconciliation.
  Result<model::RemoteSessionsResult> RemoteSessions(const Context& ctx) override;
  // Creates a session and opens it in a terminal window (local create).
  Result<model::CreateSessionResult> Create(const Context& ctx) override;
  // Creates a session without opening a window (phones).
  Result<model::CreateSessionResult> CreateRemote(const Context& ctx) override;
  Result<model::AttachResult> Reattach(const Context& ctx, const std::string& session_id) override;
  Result<model::RenameResult> Rename(const Context& ctx, const std::string& session_id,
                                     const std::string& display_name,
                                     uint64_t expected_version) override;
  Result<model::StopResult> Stop(const Context& ctx, const std::string& session_id,
                                 bool confirmed) override;
  Result<model::TerminalSession> FocusedSession(const Context& ctx) override;
  Result<model::StopResult> StopFocused(const Context& ctx) override;
  Status SetDefaultTerminal(const Context& ctx, const std::string& bundle_id) override;
  void WatchAppProcess(const Context& ctx, int pid) override;

  // The record of a live session and the tmux it runs on (TerminalOps).
  Result<std::pair<model::TerminalSession, tmux::Runtime>> ActiveSession(
      const Context& ctx, const std::string& session_id);

  Status HandleAgentReport(const Context& ctx, const api::AgentReport& report) override;
  api::ApprovalOutcome ApprovalAwait(const Context& ctx,
                                     const api::ApprovalRequest& request) override;
  Result<bool> AgentHooksStatus(const Context& ctx) override;
  Status EnableAgentHooks(const Context& ctx) override;
  Status DisableAgentHooks(const Context& ctx) override;
  Result<bool> CodexHooksStatus(const Context& ctx) override;
  Status EnableCodexHooks(const Context& ctx) override;
  Status DisableCodexHooks(const Context& ctx) override;
  Status RevokeControl(const Context& ctx, const std::string& session_id) override;
  Result<Json> CreatePairingOffer(const Context& ctx) override;
  Result<Json> PairingClaims(const Context& ctx, const std::string& offer_id) override;
  Status ConfirmPairing(const Context& ctx, const api::PairingConfirmation& confirmation) override;
  Result<Json> PairedDevices(const Context& ctx) override;
  Status RevokeDevice(const Context& ctx, const std::string& device_id) override;

  // The record phones see, with the session's current agent state.
  model::RemoteSession ToRemote(const model::TerminalSession& s);

  // Terminal operations of phones, forwarded to TerminalOps (terminal_ops.h
  // says what each does).
  std::optional<std::string> TerminalEncryptionKey(const std::string& device_id) override;
  Result<stream::SubscribeResult> TerminalSubscribe(const Context& ctx,
                                                    const std::string& session_id,
                                                    const std::string& device_id,
                                                    model::Publisher publisher, int columns,
                                                    int rows);
  Result<stream::SubscribeResult> TerminalSubscribeWithTransport(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      model::Publisher publisher, int columns, int rows, const std::string& transport,
      const std::string& native_nonce);
  Result<stream::SubscribeResult> TerminalSubscribeReplacing(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      model::Publisher publisher, int columns, int rows, const std::string& transport,
      const std::string& native_nonce, const std::string& replaces_subscription_id) override;
  Result<stream::SnapshotResult> TerminalSnapshot(const Context& ctx,
                                                  const std::string& session_id);
  Result<stream::SnapshotResult> TerminalSnapshotForDevice(const Context& ctx,
                                                           const std::string& session_id,
                                                           const std::string& device_id) override;
  void UnsubscribeTerminal(const std::string& device_id,
                           const std::string& subscription_id) override;
  Status TerminalInput(const Context& ctx, const std::string& session_id,
                       const std::string& device_id, const std::string& lease_id,
                       std::string_view data) override;
  Status TerminalKey(const Context& ctx, const std::string& session_id,
                     const std::string& device_id, const std::string& lease_id,
                     const std::string& key) override;
  Result<tmux::ScrollStats> TerminalScroll(const Context& ctx, const std::string& session_id,
                                           const std::string& device_id,
                                           const std::string& lease_id,
                                           const std::string& direction, int lines) override;
  Status StreamScrollFrames(const Context& ctx, const std::string& session_id,
                            const std::string& device_id, const std::string& lease_id,
                            const std::string& direction, int lines,
                            std::chrono::milliseconds duration,
                            model::Publisher publisher) override;
  Status TerminalResize(const Context& ctx, const std::string& session_id,
                        const std::string& device_id, const std::string& lease_id, int columns,
                        int rows) override;

  // Control leases of phones, forwarded to Control.
  Result<remote::Grant> AcquireControl(const std::string& session_id,
                                       const std::string& device_id, bool takeover) override;
  Result<remote::Grant> RenewControl(const std::string& session_id, const std::string& device_id,
                                     const std::string& lease_id) override;
  Status ReleaseControl(const std::string& session_id, const std::string& device_id,
                        const std::string& lease_id) override;

  // Approvals for phones, forwarded to Approvals.
  std::optional<Json> PendingApproval(const std::string& device_id) override;
  Status ApprovalRespond(const Context& ctx, const std::string& device_id,
                         const std::string& request_id, const std::string& decision,
                         std::string_view signature) override;
  // A phone left the relay: its subscriptions and control leases go.
  void DisconnectRemoteDevice(const std::string& device_id) override;

  // Control leases and the control operations of phones.
  Control& control() { return control_; }
  // Approval requests: what phones answer and what cancels them.
  Approvals& approvals() { return approvals_; }
  // Sealing for devices with the pairing-key store (or none when it could
  // not be loaded: then every device is served in plain text).
  const remote::Sealing& sealing() const { return sealing_; }

 private:
  bool TmuxAvailable() const { return !options_.tmux.Path.empty(); }
  tmux::Client TmuxClient() const;
  Error TmuxUnavailableError() const;
  // Ends the app watchers and waits for their threads.
  void JoinWatchers() EXCLUDES(watch_mu_);

  // Holds one session's record lock; the lock's entry in the table goes when
  // its last holder or waiter lets go, so ids that name nothing leave nothing.
  class SessionLock {
   public:
    SessionLock(Service* service, std::string id, std::shared_ptr<std::mutex> mu);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

   private:
    Service* service_;
    std::string id_;
    std::shared_ptr<std::mutex> mu_;
  };
  // The lock of one session's record, made on first use.
  SessionLock LockSession(const std::string& session_id);

 public:
  // Record locks in the table right now. For tests.
  size_t session_lock_count();

 private:

  // Re-reads the record under its lock, lets `change` edit it (returning false
  // leaves it alone), stamps updatedAtMs and saves. Returns the saved record,
  // or nothing when unchanged or gone; a failed save is reported through
  // `save_error` when given and otherwise ignored.
  std::optional<model::TerminalSession> Modify(
      const std::string& session_id, const std::function<bool(model::TerminalSession&)>& change,
      std::optional<Error>* save_error = nullptr);

  void Reconcile(const Context& ctx);
  Result<model::CreateSessionResult> CreateSession(const Context& ctx, bool open_window);
  std::optional<std::string> InheritedDirectory(const Context& ctx);
  std::string DefaultDirectory() const;
  Result<model::StopResult> StopLocked(const Context& ctx, const std::string& session_id);
  model::HostStatus HostStatus(const terminal::Choice* choice) const;
  // Publishes the record, with `notice` attached when given.
  void Publish(const char* type, const model::TerminalSession& session,
               const std::optional<model::AgentNotice>& notice = std::nullopt);

  // Constant after construction.
  const ServiceOptions options_;
  const std::chrono::steady_clock::time_point started_at_;
  const std::shared_ptr<stream::Manager> streams_;

  Mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> session_locks_ GUARDED_BY(locks_mu_);

  Mutex creating_mu_;
  // Creates between announcing and naming their record.
  int creating_count_ GUARDED_BY(creating_mu_) = 0;
  // Records of creates still running.
  std::set<std::string> creating_ids_ GUARDED_BY(creating_mu_);

  // Agent states, notices and hooks; safe from any thread on its own.
  AgentReports agent_reports_;

  Mutex watch_mu_;
  int watched_pid_ GUARDED_BY(watch_mu_) = 0;
  // Ends the app watchers when the service closes.
  Context watchers_ = Context::Background().WithCancel();
  // The app watchers' threads, joined by Close or at destruction.
  std::vector<std::jthread> app_watchers_ GUARDED_BY(watch_mu_);

  // Remote access; constant after construction, each with its own lock.
  const remote::Sealing sealing_;
  const std::shared_ptr<remote::ApprovalManager> approval_manager_;
  Control control_;
  Pairing pairing_;
  Approvals approvals_;
  TerminalOps terminal_ops_;
};

// The login shell for new sessions: $SHELL when it is an absolute path to an
// executable regular file, else the first of /bin/zsh, /bin/bash and /bin/sh
// that is one.
std::optional<std::string> SelectLoginShell();

}  // namespace tiderun::session
