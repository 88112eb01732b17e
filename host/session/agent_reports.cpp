/*
 * Turns a hook report into a new agent state for a session, a notice, both or nothing.
 * HandleAgentReport decodes the payload, derives state and notice kind from the event, looks for
 * the session and drops notices that the session's current state contradicts; then it stores the
 * result and publishes it. States and notices live in agents_, to which the small accessors pass
 * straight through. The hook installers are made once in the constructor, and the switches check
 * that they exist before using them.
 */
#include "host/session/agent_reports.h"

#include <map>

#include "base/log.h"

namespace tiderun::session {
namespace {

// The hook installers live in the state root; without one there is nowhere
// to put the script.
std::optional<agents::Manager> MakeManager(
    std::optional<agents::Manager> (*make)(const std::string&, const std::string&),
    const AgentReports::Options& options) {
  if (options.state_root.empty()) return std::nullopt;
  return make(options.home, options.state_root);
}

}  // namespace

// Members are initialized in the order the class declares them, so options_ is filled before the
// installers and the table read from it. They must read options_ and not the parameter, which has
// been moved from by then.
AgentReports::AgentReports(Options options)
    : options_(std::move(options)),
      agentHooks(MakeManager(agents::ClaudeManager, options_)),
      codexHooks(MakeManager(agents::CodexManager, options_)),
      agents_(options_.clock) {}

std::pair<std::string, std::string> AgentReports::agentState(const std::string& session_id) {
  return agents_.agentState(session_id);
}

void AgentReports::setAgentState(const std::string& session_id, const std::string& state,
                                 const std::string& agent) {
  agents_.setAgentState(session_id, state, agent);
}

void AgentReports::clearAgentState(const std::string& session_id) {
  agents_.clearAgentState(session_id);
}

std::vector<model::AgentNotice> AgentReports::agentNoticesSnapshot() {
  return agents_.agentNoticesSnapshot();
}

std::optional<model::TerminalSession> AgentReports::sessionForReport(const Context& ctx,
                                                                     const std::string& tmux_name,
                                                                     const std::string& directory) {
  auto records = options_.store->List();
  // Maps session IDs to pane directories. It stays empty when the report names no directory or
  // there is no usable tmux, and then no tmux process is started.
  std::map<std::string, std::string> pane_paths;
  if (!directory.empty() && TmuxAvailable()) {
    const tmux::Client& client = options_.tmux;
    for (const auto& r : records) {
      if (r.LifecycleState != model::kLifecycleActive) continue;
      // A pane tmux cannot answer for only drops out of the directory match.
      auto path = client.PaneCurrentPath(ctx, r.TmuxSessionName);
      if (path && !path->empty()) pane_paths[r.SessionID] = agents::normalizeReportDirectory(*path);
    }
  }
  // Pane paths and the reported directory go through the same normalization, so that two spellings
  // of one directory compare equal. An empty directory stays empty.
  std::string reported = directory.empty() ? "" : agents::normalizeReportDirectory(directory);
  return agents::pickSessionForReport(records, pane_paths, reported, tmux_name);
}

Status AgentReports::HandleAgentReport(const Context& ctx, const api::AgentReport& in) {
  // With neither a tmux name nor a directory there is nothing to match by. That counts as success,
  // like the other ignored reports below.
  if (in.tmux_session.empty() && in.cwd.empty()) return {};
  auto report = agents::DecodeAgentReport(in.raw);
  if (!report) return Fail(report.error());
  Logf("agent report agent=%s event=%s tool=%s error=%s tmux=%s cwd=%s", in.agent.c_str(),
       report->HookEventName.c_str(), report->ToolName.c_str(), report->Error.c_str(),
       in.tmux_session.c_str(), in.cwd.c_str());

  std::string state = agents::StateForEvent(report->HookEventName);
  std::string kind = agents::noticeKindForReport(*report);
  // Leaves before the store is listed and tmux is asked, which events without a meaning here don't
  // need.
  if (state.empty() && kind.empty()) return {};

  auto session = sessionForReport(ctx, in.tmux_session, in.cwd);
  if (!session) {
    Logf("agent report ignored: no matching session");
    return {};
  }
  Logf("agent report mapped to session=%s name=%s", session->SessionID.c_str(),
       session->DisplayName.c_str());

  // The state before this report. It has to be read before setAgentState below, since both notice
  // filters and the test for a change compare against it.
  std::string current = agentState(session->SessionID).first;
  const std::string& event = report->HookEventName;
  // The permission prompt already asks the user.
  if (kind == agents::kNoticeInputRequired && event == "Notification" &&
      current == agents::kStateWaitingPermission) {
    kind.clear();
  }
  // A stop without work done is no completion.
  if (kind == agents::kNoticeCompleted && event == "Stop" && current != agents::kStateWorking &&
      current != agents::kStateWaitingPermission) {
    kind.clear();
  }
  std::string agent = in.agent.empty() ? "claude" : in.agent;
  // The filters above may have emptied `kind`; from here on it counts whether a notice comes back.
  auto notice = agents_.recordAgentNotice(kind, agent, event, *session);

  // A changed state or a notice is enough to publish. For two PreToolUse reports in a row, the
  // first moves the state from empty to "working" and is published; the second finds "working"
  // already set, has no notice and ends here.
  if (!state.empty() && state != current) {
    setAgentState(session->SessionID, state, agent);
  } else if (!notice) {
    return {};
  }
  // Runs after the state is stored, so a receiver that reads the state back finds the new one.
  if (options_.publish_updated) options_.publish_updated(*session, notice);
  return {};
}

// ---------------------------------------------------------------------------
// Agent hooks

void AgentReports::BootstrapHooks() {
  if (options_.state_root.empty()) return;
  // An installer that couldn't be made is passed as a null pointer.
  agents::BootstrapAgentHooks(agentHooks ? &*agentHooks : nullptr,
                              codexHooks ? &*codexHooks : nullptr, options_.state_root);
}

Result<bool> AgentReports::HooksStatus(const std::optional<agents::Manager>& manager) {
  if (!manager) return Fail(agents::kNoHomeDirectory);
  return manager->Status();
}

Status AgentReports::SwitchHooks(const std::optional<agents::Manager>& manager, const char* agent,
                                 bool enable) {
  if (!manager) return Fail(agents::kNoHomeDirectory);
  // A failed switch returns before the preference is written, so the file doesn't record a choice
  // that didn't take effect.
  if (auto st = enable ? manager->Enable() : manager->Disable(); !st) return st;
  // The preference stores "disabled", hence the negation: switching off writes true.
  agents::setHooksPreference(options_.state_root, agent, !enable);
  return {};
}

Result<bool> AgentReports::AgentHooksStatus() const { return HooksStatus(agentHooks); }
Status AgentReports::EnableAgentHooks() { return SwitchHooks(agentHooks, "claude", true); }
Status AgentReports::DisableAgentHooks() { return SwitchHooks(agentHooks, "claude", false); }
Result<bool> AgentReports::CodexHooksStatus() const { return HooksStatus(codexHooks); }
Status AgentReports::EnableCodexHooks() { return SwitchHooks(codexHooks, "codex", true); }
Status AgentReports::DisableCodexHooks() { return SwitchHooks(codexHooks, "codex", false); }

}  // namespace tiderun::session
