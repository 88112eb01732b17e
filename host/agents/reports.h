// Turning the hook script's reports into agent states and notices.
//
// Every hook event of Claude Code or Codex inside a managed session reaches the
// session service as an "agent.event" request. The service decodes the payload
// (DecodeAgentReport), derives the session's new agent state
// (StateForEvent: "idle", "working", "waiting_permission") and whether the
// user should look (noticeKindForReport), finds the session the report belongs
// to (pickSessionForReport, which prefers the working directory, because
// Codex's hooks run in a shared server whose pane may be any session's), and
// keeps the results in an AgentTable.
//
// AgentTable is the service's in-memory record of agent states and notices;
// nothing of it is persisted. Its one mutex, agentMu, guards both maps and is
// held only for map reads and writes: never while tmux runs, the store is
// read or an event is published. Its clock is injectable so the 10-minute
// staleness, the 120-second listing and the repeat suppression can be tested
// without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/model/records.h"

namespace tiderun::agents {

// Agent states.
inline constexpr char kStateIdle[] = "idle";
inline constexpr char kStateWorking[] = "working";
inline constexpr char kStateWaitingPermission[] = "waiting_permission";

// Notice kinds.
inline constexpr char kNoticeCompleted[] = "completed";
inline constexpr char kNoticeFailed[] = "failed";
inline constexpr char kNoticeInputRequired[] = "input_required";
inline constexpr char kNoticePermissionRequired[] = "permission_required";

// The members of a hook payload the host reads; others are ignored.
struct AgentReport {
  std::string HookEventName;     // "hook_event_name"
  std::string ToolName;          // "tool_name"
  std::string NotificationType;  // "notification_type"
  std::string BackgroundTasks;   // "background_tasks", the JSON value's text
  std::string SessionCrons;      // "session_crons", the JSON value's text
  std::string Error;             // "error", only logged
};

// Decodes the standard, padded base64 payload and then its JSON. Errors:
// "decode agent payload: ..." and "parse agent payload: ...".
Result<AgentReport> DecodeAgentReport(std::string_view raw);

// The state an event sets, empty when it sets none.
std::string StateForEvent(std::string_view hook_event);
// The kind of notice a report calls for, empty for none.
std::string noticeKindForReport(const AgentReport& report);
// Whether a raw JSON value lists pending work: anything but blank, null, []
// and {}.
bool hasPendingWork(std::string_view raw);

// Symbolic links resolved, then cleaned; only cleaned when resolving fails.
std::string normalizeReportDirectory(const std::string& path);

// The session a report belongs to. `records` in store order; `pane_paths`
// maps session ids of active sessions to their normalised pane directories;
// `directory` is the normalised reported directory (empty when none was
// reported). The directory decides when it was reported and some pane path is
// known: one session there is the answer; several are told apart by the tmux
// name, and without a name match nothing matches. Otherwise the first record
// with the reported tmux name is the answer.
std::optional<model::TerminalSession> pickSessionForReport(
    const std::vector<model::TerminalSession>& records,
    const std::map<std::string, std::string>& pane_paths, const std::string& directory,
    const std::string& tmux_name);

// How long a state counts, and a notice is listed.
inline constexpr auto kStateLifetime = std::chrono::seconds(600);
inline constexpr auto kNoticeLifetime = std::chrono::seconds(120);

class AgentTable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // An empty clock is the system clock.
  explicit AgentTable(Clock clock = {});

  // The session's state and agent; both empty when unknown or older than
  // kStateLifetime (the entry stays).
  std::pair<std::string, std::string> agentState(const std::string& session_id);
  // Stores the state with the current time.
  void setAgentState(const std::string& session_id, const std::string& state,
                     const std::string& agent);
  // Forgets the session's state and notice.
  void clearAgentState(const std::string& session_id);
  // Records a notice of `kind` for `session`, replacing its previous one, or
  // nothing when `kind` is empty or the notice repeats the previous one too
  // soon (completed within 10 s, permission_required within 30 s,
  // input_required from a Notification within 120 s of one from PreToolUse or
  // Notification).
  std::optional<model::AgentNotice> recordAgentNotice(const std::string& kind,
                                                      const std::string& agent,
                                                      const std::string& source_event,
                                                      const model::TerminalSession& session);
  // Notices younger than kNoticeLifetime, newest first; older ones are
  // deleted.
  std::vector<model::AgentNotice> agentNoticesSnapshot();

 private:
  struct agentStatus {
    std::string State;
    std::string Agent;
    std::chrono::system_clock::time_point UpdatedAt;
  };
  struct agentNoticeRecord {
    model::AgentNotice Notice;
    std::string SourceEvent;
    std::chrono::system_clock::time_point CreatedAt;
  };

  std::chrono::system_clock::time_point Now() const;

  const Clock clock_;
  Mutex agentMu;
  std::map<std::string, agentStatus> agentStates GUARDED_BY(agentMu);
  std::map<std::string, agentNoticeRecord> agentNotices GUARDED_BY(agentMu);
};

}  // namespace tiderun::agents
