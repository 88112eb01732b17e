/*
 * Keeps stored session records, the tmux sessions behind them and the desktop terminal windows in
 * step, and announces changes as events. Record edits go through Modify, which re-reads a record
 * under a per-session mutex, applies a callback and stores the result; callers that announce the
 * change then hand it to Publish, which adds the agent state of that moment. Snapshot and
 * RemoteSessions run Reconcile first, so their lists have been compared with tmux. CreateSession
 * shields its half-made record from Reconcile through creating_count_ and creating_ids_. Agent
 * reports, control, approvals and pairing are passed on to member objects that the constructor
 * wires together.
 */
#include "host/session/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/log.h"
#include "host/stream/native.h"
#include "host/tmux/input.h"

namespace tiderun::session {
namespace {

// Wall-clock time in milliseconds since the epoch, for timestamps that leave the process. It can
// jump when the system clock is set, so uptime is measured with steady_clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[maybe_unused]] std::unexpected<Error> NotAvailable(const char* feature) {
  return Fail(std::string(feature) + " is not available in this version of the host yet",
              kNotAvailableKind);
}

// Follows symlinks, since stat does, and accepts a regular file with an execute bit for owner,
// group or others: 0755 & 0111 is nonzero, 0644 & 0111 is 0. This does not prove that the current
// user may run the file. A path that cannot be examined counts as not executable.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The configured home wins over HOME. The result is empty when neither is set, so callers have to
// handle an empty path.
std::string HomeDirectory(const ServiceOptions& options) {
  if (!options.home.empty()) return options.home;
  const char* env = getenv("HOME");
  return env ? env : "";
}

// Login shells show up as "-zsh"; any of these in the foreground means the
// agent has exited.
bool IsShellCommand(std::string command) {
  // Only one leading dash is dropped, and the rest must match a name exactly: "-zsh" becomes "zsh"
  // and matches, while "node" or a full path such as "/bin/zsh" does not.
  if (!command.empty() && command[0] == '-') command.erase(0, 1);
  for (const char* shell : {"sh", "ksh", "zsh", "bash", "dash", "fish", "tcsh"}) {
    if (command == shell) return true;
  }
  return false;
}

// The pairing-key store, or none when pairing-keys.json cannot be loaded:
// then encryption is off for the whole run and the file is left as it is.
std::shared_ptr<remote::PairKeyStore> OpenPairingKeys(const config::Paths& paths) {
  auto store = remote::PairKeyStore::Open(paths.PairingKeys);
  if (!store) {
    Logf("pairing keys unavailable, E2EE disabled: %s", store.error().text().c_str());
    return nullptr;
  }
  return *store;
}

}  // namespace

// SHELL is used only when it is an absolute path to an executable file. With SHELL set to "zsh",
// for example, the value is passed over and /bin/zsh is tried next. The fallbacks are tried in
// order, and nothing is returned when none of them can be run.
std::optional<std::string> SelectLoginShell() {
  const char* env = getenv("SHELL");
  if (env != nullptr && env[0] == '/' && IsExecutableFile(env)) return std::string(env);
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (IsExecutableFile(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them, not the order written here. A
// member read by a later initialiser, such as options_, approval_manager_ or control_, must
// therefore be declared before its users. The callbacks that capture this also tie the object to
// its address, so it must not be moved while they can still be called.
Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      started_at_(std::chrono::steady_clock::now()),
      streams_(std::make_shared<stream::Manager>(options_.tmux.Path, options_.paths.TmuxSocket)),
      agent_reports_(AgentReports::Options{
          .store = options_.store,
          .tmux = TmuxClient(),
          .home = HomeDirectory(options_),
          .state_root = options_.paths.Root,
          .clock = options_.clock,
          .publish_updated =
              [this](const model::TerminalSession& session,
                     const std::optional<model::AgentNotice>& notice) {
                Publish("session.updated", session, notice);
              },
      }),
      sealing_(OpenPairingKeys(options_.paths)),
      approval_manager_(std::make_shared<remote::ApprovalManager>(options_.approval_clock, nullptr,
                                                                  LogApprovalDecision)),
      control_(Control::Options{
          .store = options_.store,
          .leases = std::make_shared<remote::LeaseManager>(options_.lease_clock),
          .publisher = options_.publisher,
          .cancel_approvals =
              [manager = approval_manager_](const std::string& session_id) {
                // This callback holds its own reference to the manager instead of going through
                // this, so the manager stays alive as long as the callback does.
                manager->CancelSession(session_id);
              },
      }),
      pairing_(options_.relay, &sealing_),
      approvals_(Approvals::Options{
          .store = options_.store,
          .leases = control_.leases(),
          .manager = approval_manager_,
          .publisher = options_.publisher,
          .relay = options_.relay,
          .agent_state =
              [this](const std::string& id) { return agent_reports_.agentState(id).first; },
          .mark_waiting_permission =
              [this](const model::TerminalSession& session) {
                // The state has to be set before Publish, because Publish reads the agent state
                // back through ToRemote. In the other order the event would carry the previous
                // state.
                agent_reports_.setAgentState(session.SessionID, agents::kStateWaitingPermission,
                                             "claude");
                Publish("session.updated", session);
              },
      }),
      terminal_ops_(TerminalOps::Options{
          .store = options_.store,
          .tmux = options_.tmux,
          .tmux_socket = options_.paths.TmuxSocket,
          .streams = streams_,
          .leases = control_.leases(),
          .sealing = &sealing_,
      }) {
  // Runs in the body, once every member exists, because agent_reports_ holds a callback into
  // Publish.
  agent_reports_.BootstrapHooks();
}

Service::~Service() { JoinWatchers(); }

// Watchers are joined before the streams close, so no watcher thread is running by the time the
// streams go down.
void Service::Close() {
  JoinWatchers();
  streams_->Close();
}

void Service::JoinWatchers() {
  // Cancelling must come before the join below. A watcher would otherwise sleep on and keep the
  // caller waiting, possibly until its process exits.
  watchers_.Cancel();
  std::vector<std::jthread> watchers;
  {
    MutexLock lock(watch_mu_);
    // The threads are moved out under the mutex and joined after it is released, so
    // WatchAppProcess is not blocked while they finish. A second call finds an empty list and has
    // nothing to join.
    watchers.swap(app_watchers_);
  }
  // Each wakes at once: its sleep ends with watchers_.
  watchers.clear();
}

// Pairs the configured tmux binary with the daemon's own socket, so commands reach the tmux server
// on that socket and not the user's default one.
tmux::Client Service::TmuxClient() const {
  return tmux::Client{.Path = options_.tmux.Path, .Socket = options_.paths.TmuxSocket};
}

// Prefers the specific reason found at startup and falls back to the general message when none was
// recorded.
Error Service::TmuxUnavailableError() const {
  return options_.tmux_error ? *options_.tmux_error : Error(kTmuxUnavailable);
}

// Returns a guard that holds the mutex of one session. locks_mu_ covers only the table lookup and
// is released before the wait for the session's mutex, so a long operation on one session does not
// stall callers working on another. The mutex is not recursive: a thread that already holds a
// session's guard must not ask for it again, and that includes calling Modify for the same
// session.
Service::SessionLock Service::LockSession(const std::string& session_id) {
  std::shared_ptr<std::mutex> mu;
  {
    MutexLock lock(locks_mu_);
    auto& slot = session_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The copy is taken while locks_mu_ is still held. It raises the use count, which stops a
    // guard that is just being destroyed from erasing the entry and leaving two callers with
    // different mutexes for one session.
    mu = slot;
  }
  return SessionLock(this, session_id, std::move(mu));
}

Service::SessionLock::SessionLock(Service* service, std::string id, std::shared_ptr<std::mutex> mu)
    : service_(service), id_(std::move(id)), mu_(std::move(mu)) {
  mu_->lock();
}

Service::SessionLock::~SessionLock() {
  mu_->unlock();
  MutexLock lock(service_->locks_mu_);
  // Copies are only taken under locks_mu_: two owners are the table and us.
  if (mu_.use_count() == 2) service_->session_locks_.erase(id_);
}

size_t Service::session_lock_count() {
  MutexLock lock(locks_mu_);
  return session_locks_.size();
}

// The read, the change and the write happen under the session's lock, so two edits of one record
// cannot overwrite each other. The callback works on a fresh copy, not on what the caller listed
// earlier, and should check again any condition it relies on. It runs with the lock held, so it
// must not call Modify or LockSession for the same session.
std::optional<model::TerminalSession> Service::Modify(
    const std::string& session_id, const std::function<bool(model::TerminalSession&)>& change,
    std::optional<Error>* save_error) {
  auto lock = LockSession(session_id);
  auto current = options_.store->Get(session_id);
  if (!current) {
    if (save_error) *save_error = current.error();
    return std::nullopt;
  }
  model::TerminalSession record = *current;
  // False means there is nothing to store: the record keeps its timestamp, save_error stays unset,
  // and a caller that checks the result sends no event.
  if (!change(record)) return std::nullopt;
  record.UpdatedAtMs = NowMs();
  if (auto st = options_.store->Update(record); !st && save_error) {
    *save_error = st.error();
    return std::nullopt;
  }
  return record;
}

// Sends the reduced remote form of a session, not the stored record. Delivery is best effort:
// without a publisher nothing happens, and the publisher's result is dropped, so an operation does
// not fail because its event could not be sent.
void Service::Publish(const char* type, const model::TerminalSession& session,
                      const std::optional<model::AgentNotice>& notice) {
  if (!options_.publisher) return;
  model::Event event;
  event.type = type;
  event.session_id = session.SessionID;
  model::RemoteSession remote = ToRemote(session);
  remote.Notice = notice;
  event.payload = model::ToJson(remote);
  (void)options_.publisher(event);
}

// Copies a chosen set of fields. The tmux session name and the last launch warning are not among
// them, so a new record field reaches remote clients only if it is added here.
model::RemoteSession Service::ToRemote(const model::TerminalSession& s) {
  model::RemoteSession r;
  r.SessionID = s.SessionID;
  r.DisplayName = s.DisplayName;
  r.Version = s.Version;
  r.TerminalBundleID = s.TerminalBundleID;
  r.LifecycleState = s.LifecycleState;
  r.ActivityState = s.ActivityState;
  r.ClientAttached = s.ClientAttached;
  // The agent state is not taken from the record but looked up now. The pair comes as state first
  // and agent second, and the targets in the tie must keep that order.
  std::tie(r.AgentState, r.Agent) = agent_reports_.agentState(s.SessionID);
  r.UpdatedAtMs = s.UpdatedAtMs;
  r.CreatedAtMs = s.CreatedAtMs;
  return r;
}

// ---------------------------------------------------------------------------
// Reconciliation

void Service::Reconcile(const Context& ctx) {
  if (!TmuxAvailable()) return;
  tmux::Client client = TmuxClient();

  auto names = client.ListSessionNames(ctx);
  if (!names) return;
  // This hook runs when the tmux listing is already fixed but the store has not been read, so
  // records may change between the two.
  if (options_.reconcile_listed) options_.reconcile_listed();
  for (const auto& listed : options_.store->List()) {
    if (listed.LifecycleState != model::kLifecycleActive &&
        listed.LifecycleState != model::kLifecycleStarting) {
      continue;
    }
    {
      // A create in flight in this daemon owns its "starting" record until it
      // has made the tmux session; the listing above may predate it.
      MutexLock lock(creating_mu_);
      // While a create is between its announcement and learning its session id, its record cannot
      // be told from others, so every "starting" record is left alone. Once the id is known, the
      // check below protects that one record.
      if (creating_count_ > 0 && listed.LifecycleState == model::kLifecycleStarting) continue;
      if (creating_ids_.contains(listed.SessionID)) continue;
    }
    bool present = names->contains(listed.TmuxSessionName);
    if (!present) {
      // A create that finished after the listing made its session since;
      // only tmux saying so now makes the session gone.
      auto has = client.HasSession(ctx, listed.TmuxSessionName);
      // A failed query is not an answer. The record keeps its state and is looked at again on the
      // next run.
      if (!has) continue;
      present = *has;
    }
    // The lifecycle is checked again because the record may have ended since it was listed. A
    // record whose session is absent becomes ended. A "starting" one whose session exists becomes
    // active and idle, which completes a create that was cut short. An active one whose session
    // exists is left unwritten.
    auto changed = Modify(listed.SessionID, [&](model::TerminalSession& s) {
      if (s.LifecycleState != model::kLifecycleActive &&
          s.LifecycleState != model::kLifecycleStarting) {
        return false;
      }
      if (!present) {
        s.LifecycleState = model::kLifecycleEnded;
        return true;
      }
      if (s.LifecycleState == model::kLifecycleStarting) {
        s.LifecycleState = model::kLifecycleActive;
        s.ActivityState = model::kActivityIdle;
        return true;
      }
      return false;
    });
    if (changed) Publish("session.updated", *changed);
  }

  auto attached = client.ListClientSessions(ctx);
  if (!attached) return;
  for (const auto& listed : options_.store->List()) {
    if (listed.LifecycleState != model::kLifecycleActive) continue;
    auto changed = Modify(listed.SessionID, [&](model::TerminalSession& s) {
      if (s.LifecycleState != model::kLifecycleActive) return false;
      bool now_attached = attached->contains(s.TmuxSessionName);
      // Returning false for an unchanged value avoids a store write and an event on every
      // reconciliation.
      if (s.ClientAttached == now_attached) return false;
      s.ClientAttached = now_attached;
      return true;
    });
    if (changed) Publish("session.updated", *changed);
  }

  // An agent that exited leaves its shell in the foreground; its last state
  // would otherwise linger for ten minutes.
  for (const auto& listed : options_.store->List()) {
    if (listed.LifecycleState != model::kLifecycleActive) continue;
    if (agent_reports_.agentState(listed.SessionID).first.empty()) continue;
    auto command = client.PaneCommand(ctx, listed.TmuxSessionName);
    // An unreadable foreground command counts as an agent still running, so its state is kept.
    if (!command || !IsShellCommand(*command)) continue;
    agent_reports_.clearAgentState(listed.SessionID);
    // The listed copy is good enough here, since the record itself did not change and ToRemote
    // fetches the agent state that was just cleared.
    Publish("session.updated", listed);
  }
}

// ---------------------------------------------------------------------------
// Snapshot

model::HostStatus Service::HostStatus(const terminal::Choice* choice) const {
  model::HostStatus h;
  h.Version = options_.version;
  h.PID = static_cast<int>(getpid());
  h.MacDeviceID = options_.store->MacDeviceID();
  h.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - started_at_)
                        .count();
  h.SocketPath = options_.paths.Socket;
  h.StateDirectory = options_.paths.Root;
  h.TmuxAvailable = TmuxAvailable();
  h.TmuxPath = options_.tmux.Path;
  h.TmuxVersion = options_.tmux.Version;
  h.TmuxSource = options_.tmux.Source;
  if (options_.tmux_error) h.TmuxError = options_.tmux_error->text();
  if (choice != nullptr) {
    h.DefaultTerminal = choice->app.terminal.BundleID;
    h.TerminalFallbackNote = choice->note;
  }
  if (options_.relay_status) options_.relay_status(h);
  auto claude = agent_reports_.AgentHooksStatus();
  // A status that cannot be read is reported as disabled, not as an error.
  h.AgentHooksEnabled = claude && *claude;
  auto codex = agent_reports_.CodexHooksStatus();
  h.CodexHooksEnabled = codex && *codex;
  return h;
}

// Reconciling comes first so that the records listed below carry its results. Agent state and
// remote control are then filled in on the copies, because they are held in memory by
// agent_reports_ and control_.
Result<model::Snapshot> Service::Snapshot(const Context& ctx) {
  Reconcile(ctx);
  auto apps = options_.desktop->Discover();
  auto choice = terminal::Choose(apps, options_.store->DefaultTerminal());
  model::Snapshot snap;
  // A failed choice does not fail the snapshot; the host status is just built without a default
  // terminal.
  snap.Host = HostStatus(choice ? &*choice : nullptr);
  snap.Sessions = options_.store->List();
  for (auto& s : snap.Sessions) {
    std::tie(s.AgentState, s.Agent) = agent_reports_.agentState(s.SessionID);
    s.RemoteControlled = control_.RemoteControlled(s.SessionID);
  }
  for (const auto& app : apps) snap.Terminals.push_back(app.terminal);
  snap.AgentNotices = agent_reports_.agentNoticesSnapshot();
  return snap;
}

Result<model::RemoteSessionsResult> Service::RemoteSessions(const Context& ctx) {
  Reconcile(ctx);
  model::RemoteSessionsResult result;
  for (const auto& s : options_.store->List()) result.Sessions.push_back(ToRemote(s));
  result.GeneratedAtMs = NowMs();
  return result;
}

// Returns window sizing to the desktop client for each session that has not ended. A failure is
// logged and the loop goes on, so one bad session does not hold back the others.
void Service::ResetStaleWindowSizes(const Context& ctx) {
  if (!TmuxAvailable()) return;
  tmux::Client client = TmuxClient();
  for (const auto& s : options_.store->List()) {
    if (s.LifecycleState == model::kLifecycleEnded) continue;
    if (auto st = tmux::UseDesktopClientSize(client, ctx, s.TmuxSessionName); !st) {
      Logf("reset window sizing for %s: %s", s.TmuxSessionName.c_str(), st.error().text().c_str());
    }
  }
}

// Kills every tmux session whose name carries the native mirror prefix, without asking whether it
// is in use. It must therefore run before this process opens mirrors of its own.
void Service::RemoveStaleMirrors(const Context& ctx) {
  if (!TmuxAvailable()) return;
  tmux::Client client = TmuxClient();
  auto names = client.ListSessionNames(ctx);
  if (!names) {
    Logf("list sessions for stale mirrors: %s", names.error().text().c_str());
    return;
  }
  for (const auto& name : *names) {
    if (!name.starts_with(stream::kNativeMirrorPrefix)) continue;
    if (auto killed = client.KillSession(ctx, name); !killed) {
      Logf("remove stale mirror %s: %s", name.c_str(), killed.error().text().c_str());
    } else {
      Logf("removed stale mirror %s", name.c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// Create

std::optional<std::string> Service::InheritedDirectory(const Context& ctx) {
  tmux::Client client = TmuxClient();
  for (const auto& s : options_.store->List()) {
    if (s.LifecycleState == model::kLifecycleEnded) continue;
    auto exists = client.HasSession(ctx, s.TmuxSessionName);
    if (!exists || !*exists) continue;
    auto dir = client.PaneCurrentPath(ctx, s.TmuxSessionName);
    if (dir && !dir->empty()) return *dir;
  }
  return std::nullopt;
}

// Prefers the Desktop folder when it exists, then the home directory, and gives an empty string
// when no home is known.
std::string Service::DefaultDirectory() const {
  std::string home = HomeDirectory(options_);
  if (home.empty()) return "";
  std::string desktop = JoinPath(home, "Desktop");
  return IsDirectory(desktop) ? desktop : home;
}

Result<model::CreateSessionResult> Service::Create(const Context& ctx) {
  return CreateSession(ctx, /*open_window=*/true);
}

Result<model::CreateSessionResult> Service::CreateRemote(const Context& ctx) {
  return CreateSession(ctx, /*open_window=*/false);
}

// Reserves a record, starts a detached tmux session for it, marks it active and, if asked, opens a
// window. Failures up to the tmux start delete the record again. Once the session runs, a window
// that does not open or attach only becomes a warning, because the session itself is usable.
Result<model::CreateSessionResult> Service::CreateSession(const Context& ctx, bool open_window) {
  if (!TmuxAvailable()) return Fail(TmuxUnavailableError());
  auto apps = options_.desktop->Discover();
  auto choice = terminal::Choose(apps, options_.store->DefaultTerminal());
  if (!choice) return Fail(choice.error());
  std::string warning = choice->note;

  // Announce the create before its record exists, so a reconciliation never
  // takes the fresh "starting" record for one an interrupted create left.
  {
    MutexLock lock(creating_mu_);
    ++creating_count_;
  }
  auto reserved = options_.store->CreateStarting(choice->app.terminal.BundleID);
  std::string session_id = reserved ? reserved->SessionID : "";
  {
    MutexLock lock(creating_mu_);
    // The count goes down and the id goes in under one hold of the mutex. With a gap between them,
    // Reconcile could see neither and end the new record before its tmux session exists.
    --creating_count_;
    if (reserved) creating_ids_.insert(session_id);
  }
  // Removes the id on each way out of the function, early returns included. If the reservation
  // failed the id is empty and was never inserted, so the erase does nothing.
  struct Done {
    Service* self;
    std::string id;
    ~Done() {
      MutexLock lock(self->creating_mu_);
      self->creating_ids_.erase(id);
    }
  } done{this, session_id};
  if (!reserved) return Fail(reserved.error());
  model::TerminalSession record = *reserved;

  auto shell = SelectLoginShell();
  if (!shell) {
    // The lock keeps the delete from falling between the read and the write of a Modify on the
    // same record.
    auto lock = LockSession(session_id);
    (void)options_.store->Delete(session_id);
    return Fail(kNoLoginShell);
  }
  std::string dir;
  if (auto inherited = InheritedDirectory(ctx)) {
    dir = *inherited;
  } else {
    dir = DefaultDirectory();
  }

  tmux::Client client = TmuxClient();
  if (auto st = client.NewDetachedAt(ctx, record.TmuxSessionName, *shell, dir); !st) {
    auto lock = LockSession(session_id);
    (void)options_.store->Delete(session_id);
    return Fail(st.error());
  }
  (void)client.SetWindowTitle(ctx, record.TmuxSessionName, record.DisplayName);

  std::optional<Error> save_error;
  auto active = Modify(
      session_id,
      [](model::TerminalSession& s) {
        s.LifecycleState = model::kLifecycleActive;
        s.ActivityState = model::kActivityIdle;
        return true;
      },
      &save_error);
  // An unset save_error here means there is no store error to pass on, so a general message is
  // used.
  if (!active) return Fail(save_error ? *save_error : Error("update session record"));
  record = *active;

  if (open_window) {
    Status launched;
    auto command = client.AttachCommand(record.TmuxSessionName);
    if (!command) {
      launched = Fail(command.error());
    } else {
      launched = options_.desktop->Launch(ctx, choice->app, *command);
    }
    if (!launched) {
      // The launch error replaces any note from the terminal choice.
      warning = launched.error().text();
      if (auto updated = Modify(session_id, [&](model::TerminalSession& s) {
            s.LastLaunchWarning = warning;
            return true;
          })) {
        record = *updated;
      }
    } else {
      bool attached = client.WaitForAttached(ctx, record.TmuxSessionName, options_.attach_wait);
      if (attached) {
        (void)tmux::UseDesktopClientSize(client, ctx, record.TmuxSessionName);
      } else {
        // An earlier note is kept and joined: a note "A" gives "A；" followed by the no-attach
        // text, and without a note the text stands alone.
        warning = warning.empty() ? kNoAttachWarning : warning + "；" + kNoAttachWarning;
      }
      if (auto updated = Modify(session_id, [&](model::TerminalSession& s) {
            s.ClientAttached = attached;
            if (!warning.empty()) s.LastLaunchWarning = warning;
            return true;
          })) {
        record = *updated;
      }
    }
  } else {
    // The note concerns the terminal that would have opened, which means nothing to a caller that
    // gets no window.
    warning.clear();
  }

  Publish("session.created", record);
  return model::CreateSessionResult{record, warning};
}

// ---------------------------------------------------------------------------
// Reattach

Result<model::AttachResult> Service::Reattach(const Context& ctx, const std::string& session_id) {
  auto record = options_.store->Get(session_id);
  if (!record) return Fail(record.error());
  if (record->LifecycleState == model::kLifecycleEnded) return Fail(kSessionEnded);
  if (!TmuxAvailable()) return Fail(kTmuxUnavailable);
  tmux::Client client = TmuxClient();
  auto exists = client.HasSession(ctx, record->TmuxSessionName);
  if (!exists) return Fail(exists.error());
  // tmux answered that the session is gone, so the record is ended at once instead of waiting for
  // the next reconciliation.
  if (!*exists) {
    Modify(session_id, [](model::TerminalSession& s) {
      s.LifecycleState = model::kLifecycleEnded;
      return true;
    });
    return Fail(kTmuxSessionGoneLocally);
  }

  auto apps = options_.desktop->Discover();
  std::string preferred = record->TerminalBundleID;
  if (preferred.empty()) preferred = options_.store->DefaultTerminal();
  auto choice = terminal::Choose(apps, preferred);
  if (!choice) return Fail(choice.error());
  auto command = client.AttachCommand(record->TmuxSessionName);
  if (!command) return Fail(command.error());

  // Records the application that really shows the session, which may differ from the stored or
  // chosen one. If the update yields nothing, the record read at the start is returned.
  auto shown_in = [&](const terminal::App& app) -> Result<model::AttachResult> {
    auto updated = Modify(session_id, [&](model::TerminalSession& s) {
      s.TerminalBundleID = app.terminal.BundleID;
      s.ClientAttached = true;
      s.LastLaunchWarning.clear();
      return true;
    });
    return model::AttachResult{updated ? *updated : *record, app.terminal.Name};
  };

  // A window that still shows the session is brought forward, in whichever
  // application it runs, instead of opening a second one.
  auto tty = client.ClientTTY(ctx, record->TmuxSessionName);
  if (tty && !tty->empty()) {
    for (const auto& app : apps) {
      if (!app.terminal.Installed) continue;
      auto focused = options_.desktop->Focus(ctx, app, *tty);
      // An error from one application counts as "not here", and the search goes on with the next.
      if (focused && *focused) {
        (void)tmux::UseDesktopClientSize(client, ctx, record->TmuxSessionName);
        return shown_in(app);
      }
    }
  }

  if (auto st = options_.desktop->Launch(ctx, choice->app, *command); !st) return Fail(st.error());
  if (!client.WaitForAttached(ctx, record->TmuxSessionName, options_.attach_wait)) {
    return Fail(kNoAttach);
  }
  if (auto st = tmux::UseDesktopClientSize(client, ctx, record->TmuxSessionName); !st) {
    return Fail(st.error());
  }
  return shown_in(choice->app);
}

// ---------------------------------------------------------------------------
// Stop

Result<model::StopResult> Service::Stop(const Context& ctx, const std::string& session_id,
                                        bool confirmed) {
  if (!confirmed) return Fail(kConfirmationRequired, kConfirmationRequiredKind);
  return StopLocked(ctx, session_id);
}

// Despite its name this takes no lock and must not be called with one held, because Modify locks
// the session itself. For a record that has already ended the tmux part is skipped, but the record
// is still written and published.
Result<model::StopResult> Service::StopLocked(const Context& ctx, const std::string& session_id) {
  auto record = options_.store->Get(session_id);
  if (!record) return Fail(record.error());
  if (record->LifecycleState != model::kLifecycleEnded && TmuxAvailable()) {
    // Phones stop streaming first; no stream can start for the name again.
    if (auto st = streams_->CloseSession(ctx, record->TmuxSessionName); !st) {
      return Fail(st.error());
    }
    tmux::Client client = TmuxClient();
    // The client's device is asked for while the client still exists.
    std::string tty;
    // If the device cannot be found, tty stays empty and no window is closed later; the stop
    // itself goes on.
    if (auto found = client.ClientTTY(ctx, record->TmuxSessionName)) tty = *found;
    Logf("stop session=%s bundle=%s clientTTY=\"%s\"", session_id.c_str(),
         record->TerminalBundleID.c_str(), tty.c_str());
    auto exists = client.HasSession(ctx, record->TmuxSessionName);
    if (!exists) return Fail(exists.error());
    // The session may have ended by itself already, which is not an error for a stop.
    if (*exists) {
      if (auto st = client.KillSession(ctx, record->TmuxSessionName); !st) return Fail(st.error());
    }
    if (!tty.empty()) {
      // By now the session is gone, so a window that will not close is logged and the record is
      // still marked ended.
      if (auto st = options_.desktop->CloseWindowWithTTY(ctx, record->TerminalBundleID, tty); !st) {
        Logf("close terminal window bundle=%s tty=%s: %s", record->TerminalBundleID.c_str(),
             tty.c_str(), st.error().text().c_str());
      }
    }
  }
  std::optional<Error> save_error;
  auto stopped = Modify(
      session_id,
      [](model::TerminalSession& s) {
        s.LifecycleState = model::kLifecycleEnded;
        s.ActivityState = model::kActivityUnknown;
        s.ClientAttached = false;
        return true;
      },
      &save_error);
  if (!stopped) return Fail(save_error ? *save_error : Error("update session record"));
  Publish("session.updated", *stopped);
  return model::StopResult{*stopped};
}

// ---------------------------------------------------------------------------
// Focus

Result<model::TerminalSession> Service::FocusedSession(const Context& ctx) {
  std::string bundle;
  // The bundle is passed separately so that the log line can name the application even when the
  // call fails.
  auto front = options_.desktop->FrontmostTerminal(ctx, &bundle);
  if (front) bundle = front->bundle_id;
  Logf("focused session: bundle=%s tty=\"%s\" err=%s", bundle.c_str(),
       front ? front->tty.c_str() : "", front ? "<nil>" : front.error().text().c_str());
  if (!front) return Fail(front.error());
  if (TmuxAvailable()) {
    tmux::Client client = TmuxClient();
    for (const auto& s : options_.store->List()) {
      if (s.LifecycleState != model::kLifecycleActive) continue;
      if (!s.TerminalBundleID.empty() && s.TerminalBundleID != front->bundle_id) continue;
      auto tty = client.ClientTTY(ctx, s.TmuxSessionName);
      if (tty && !tty->empty() && terminal::SameTTY(*tty, front->tty)) return s;
    }
  }
  return Fail(kNoFocusedSession);
}

Result<model::StopResult> Service::StopFocused(const Context& ctx) {
  auto focused = FocusedSession(ctx);
  if (!focused) return Fail(focused.error());
  // Confirmation is given here on the caller's behalf, so anything that must ask the user has to
  // do so before calling StopFocused.
  return Stop(ctx, focused->SessionID, true);
}

// ---------------------------------------------------------------------------
// Rename and settings

Result<model::RenameResult> Service::Rename(const Context& ctx, const std::string& session_id,
                                            const std::string& display_name,
                                            uint64_t expected_version) {
  Result<model::TerminalSession> renamed;
  {
    // The store's rename needs the same lock as Modify, which could otherwise write back a copy
    // read before the rename. The block ends the lock before the tmux call and the event.
    auto lock = LockSession(session_id);
    renamed = options_.store->Rename(session_id, display_name, expected_version);
  }
  if (!renamed) return Fail(renamed.error());
  if (TmuxAvailable()) {
    (void)TmuxClient().SetWindowTitle(ctx, renamed->TmuxSessionName, renamed->DisplayName);
  }
  Publish("session.updated", *renamed);
  return model::RenameResult{*renamed};
}

// Looks at the applications present now, so a terminal that is known but not installed is refused
// and the earlier default stays.
Status Service::SetDefaultTerminal(const Context&, const std::string& bundle_id) {
  for (const auto& app : options_.desktop->Discover()) {
    if (app.terminal.BundleID == bundle_id && app.terminal.Installed) {
      return options_.store->SetDefaultTerminal(bundle_id);
    }
  }
  return Fail(kTerminalNotInstalled);
}

// ---------------------------------------------------------------------------
// The app's process

void Service::WatchAppProcess(const Context& ctx, int pid) {
  MutexLock lock(watch_mu_);
  // Registering the same process again starts no second watcher.
  if (pid == watched_pid_) return;
  watched_pid_ = pid;
  Logf("menu bar app registered pid=%d", pid);
  // The watcher owns copies of what it needs; closing the service ends its
  // sleep and joins it.
  app_watchers_.emplace_back([pid, stop = ctx, closed = watchers_,
                              interval = options_.watch_interval,
                              stop_daemon = options_.stop_daemon] {
    // Two things can end this sleep: the caller's context, from which it derives, and the closing
    // of the service, which cancels it through the callback below.
    Context sleep = stop.WithCancel();
    auto on_close = closed.OnCancel([sleep] { sleep.Cancel(); });
    for (;;) {
      // An interrupted sleep ends the watcher quietly; only a vanished process stops the host.
      // Signal 0 below checks for existence and delivers nothing.
      if (!sleep.SleepFor(interval) || closed.Done()) return;
      // Only "no such process" means gone; a process we may not signal exists.
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        Logf("menu bar app pid=%d is gone, stopping host", pid);
        if (stop_daemon) {
          // Runs on the watcher's own thread, so stop_daemon must not call Close here: that would
          // make the thread join itself.
          stop_daemon();
        } else {
          kill(getpid(), SIGTERM);
        }
        return;
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Agent reports and hooks, for the hook script and the app

Status Service::HandleAgentReport(const Context& ctx, const api::AgentReport& report) {
  return agent_reports_.HandleAgentReport(ctx, report);
}

Result<bool> Service::AgentHooksStatus(const Context&) { return agent_reports_.AgentHooksStatus(); }
Status Service::EnableAgentHooks(const Context&) { return agent_reports_.EnableAgentHooks(); }
Status Service::DisableAgentHooks(const Context&) { return agent_reports_.DisableAgentHooks(); }
Result<bool> Service::CodexHooksStatus(const Context&) { return agent_reports_.CodexHooksStatus(); }
Status Service::EnableCodexHooks(const Context&) { return agent_reports_.EnableCodexHooks(); }
Status Service::DisableCodexHooks(const Context&) { return agent_reports_.DisableCodexHooks(); }

// ---------------------------------------------------------------------------
// Work that later parts of the daemon take on

api::ApprovalOutcome Service::ApprovalAwait(const Context& ctx,
                                            const api::ApprovalRequest& request) {
  // Waiting approvals live in the manager that control_ can also reach through its cancel
  // callback, so both sides work on the same set.
  return approvals_.ApprovalAwait(ctx, request);
}

// ---------------------------------------------------------------------------
// Control and pairing, for the app

Status Service::RevokeControl(const Context&, const std::string& session_id) {
  return control_.RevokeControl(session_id);
}

// Pairing and terminal operations were given a pointer to the same sealing_ object, so both work
// with the one key store opened at startup.
Result<Json> Service::CreatePairingOffer(const Context& ctx) {
  return pairing_.CreatePairingOffer(ctx);
}
Result<Json> Service::PairingClaims(const Context& ctx, const std::string& offer_id) {
  return pairing_.PairingClaims(ctx, offer_id);
}
Status Service::ConfirmPairing(const Context& ctx, const api::PairingConfirmation& confirmation) {
  return pairing_.ConfirmPairing(ctx, confirmation);
}
Result<Json> Service::PairedDevices(const Context& ctx) { return pairing_.PairedDevices(ctx); }
Status Service::RevokeDevice(const Context& ctx, const std::string& device_id) {
  return pairing_.RevokeDevice(ctx, device_id);
}

}  // namespace tiderun::session
