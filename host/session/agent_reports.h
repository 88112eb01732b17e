// The session service's agent reports: what the coding agents' hooks tell
// the host about the sessions they run in, and the hooks themselves.
//
// The hook script reports every hook event as "agent.event"; the local API
// hands it to the service, which forwards it to HandleAgentReport. A report
// is matched to a managed session (by the pane directories of the active
// sessions when it names a directory, else by its tmux name), turns into the
// session's agent state and maybe a notice, and is published as
// "session.updated" through `publish_updated`. The service reads the states
// for its snapshot and the phones' session list, clears a state when
// reconciliation finds the agent's shell back in the foreground, and sets
// "waiting_permission" for an approval that waits. The app's hook switches
// ("agent.hooks.*", "codex.hooks.*") come here through the service's thin
// forwards; the hooks are installed or refreshed once, while the service is
// built (BootstrapHooks).
//
// Owns the agent table (states and notices, in memory only) and the two hook
// installers. Threads: safe from any thread. There is no lock of its own:
// the options and the installers are constant after construction and the
// table's own mutex guards the states and notices, held only for its map
// reads and writes, never while tmux runs, the store is read or an event is
// published. HandleAgentReport blocks on the store and, for a report with a
// directory, on one tmux process per active session; the hook switches and
// BootstrapHooks block on the file system.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/agents/hooks.h"
#include "host/agents/reports.h"
#include "host/api/service.h"
#include "host/model/records.h"
#include "host/store/store.h"
#include "host/tmux/client.h"

namespace tiderun::session {

class AgentReports {
 public:
  struct Options {
    std::shared_ptr<store::Store> store;
    tmux::Client tmux;  // empty Path: no usable tmux
    // The user's home, where the agents' settings live, and the state root,
    // where the hook script and the preference file go. Without a state root
    // there are no hooks to install or switch.
    std::string home;
    std::string state_root;
    // The wall clock of agent states and notices; empty is the system clock.
    agents::AgentTable::Clock clock;
    // Publishes "session.updated" for the session, with the notice when
    // given. Called with no lock held.
    std::function<void(const model::TerminalSession& session,
                       const std::optional<model::AgentNotice>& notice)>
        publish_updated;
  };
  explicit AgentReports(Options options);

  // Installs or refreshes the hooks as the preference file says. Called once
  // by the service when it is built.
  void BootstrapHooks();

  // Serves "agent.event". A report without tmux session and directory, an
  // event that means nothing here or one that matches no session is ignored;
  // an undecodable payload fails.
  [[nodiscard]] Status HandleAgentReport(const Context& ctx, const api::AgentReport& report);

  // The session's agent state and agent, both empty when unknown or stale.
  std::pair<std::string, std::string> agentState(const std::string& session_id);
  void setAgentState(const std::string& session_id, const std::string& state,
                     const std::string& agent);
  void clearAgentState(const std::string& session_id);
  // The notices still listed, newest first.
  std::vector<model::AgentNotice> agentNoticesSnapshot();

  // The hook switches; each fails with agents::kNoHomeDirectory when no
  // installer could be made. A switch records the user's choice in the
  // preference file.
  [[nodiscard]] Result<bool> AgentHooksStatus() const;
  [[nodiscard]] Status EnableAgentHooks();
  [[nodiscard]] Status DisableAgentHooks();
  [[nodiscard]] Result<bool> CodexHooksStatus() const;
  [[nodiscard]] Status EnableCodexHooks();
  [[nodiscard]] Status DisableCodexHooks();

 private:
  bool TmuxAvailable() const { return !options_.tmux.Path.empty(); }
  // The session a report belongs to: by the pane directories of the active
  // sessions when a directory was reported (asking tmux), else by tmux name.
  std::optional<model::TerminalSession> sessionForReport(const Context& ctx,
                                                         const std::string& tmux_name,
                                                         const std::string& directory);
  Status SwitchHooks(const std::optional<agents::Manager>& manager, const char* agent, bool enable);
  static Result<bool> HooksStatus(const std::optional<agents::Manager>& manager);

  // Constant after construction.
  const Options options_;
  // The hook installers; absent when no home directory or state root is
  // known.
  const std::optional<agents::Manager> agentHooks;
  const std::optional<agents::Manager> codexHooks;
  // Agent states and notices, with their own lock.
  agents::AgentTable agents_;
};

}  // namespace tiderun::session
