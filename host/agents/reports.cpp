#include "host/agents/reports.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace tiderun::agents {
namespace {

using namespace std::chrono_literals;

// Standard base64 with padding; line breaks are skipped.
Result<std::string> DecodeBase64(std::string_view text) {
  // Gives the six-bit value of a character, or -1 for anything outside the alphabet. That includes
  // '=', which the loop below handles first where padding is allowed.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Whole groups of four keep the index i + k in range below. Empty input passes and decodes to an
  // empty string.
  if (clean.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding is accepted only as the third or fourth character of the last group. For "TQ==", T
      // is 19 and Q is 16, the top byte of n is 77, and with two pads only that byte, "M", is
      // written.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // The pad test rejects data after padding, as in "TQ=A". The reported position counts
      // characters after line breaks were dropped.
      if (pad > 0 || (v[k] = value(c)) < 0) {
        return Fail(Sprintf("illegal base64 data at input byte %zu", i + k));
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

Result<AgentReport> DecodeAgentReport(std::string_view raw) {
  auto payload = DecodeBase64(raw);
  if (!payload) return FailWrap("decode agent payload", payload.error());
  // Agents pass directories and tool texts through as the system gave them,
  // which need not be UTF-8; the members read here survive the replacement.
  auto parsed = ParseJson(ToValidUTF8(*payload));
  if (!parsed) return FailWrap("parse agent payload", parsed.error());
  AgentReport report;
  JsonReader reader(*parsed, /*null_ok=*/true);
  reader.String("hook_event_name", report.HookEventName)
      .String("tool_name", report.ToolName)
      .String("notification_type", report.NotificationType)
      .String("error", report.Error);
  // Kept as JSON text because hasPendingWork only has to tell an empty value from a filled one.
  if (const Json* tasks = reader.Raw("background_tasks")) report.BackgroundTasks = DumpJson(*tasks);
  if (const Json* crons = reader.Raw("session_crons")) report.SessionCrons = DumpJson(*crons);
  if (!reader.ok()) return FailWrap("parse agent payload", reader.status().error());
  return report;
}

// An empty result means the event says nothing about the state. Notification is such an event,
// although it can still produce a notice.
std::string StateForEvent(std::string_view e) {
  if (e == "SessionStart" || e == "Stop" || e == "StopFailure" || e == "Interrupt" ||
      e == "SessionEnd") {
    return kStateIdle;
  }
  if (e == "UserPromptSubmit" || e == "PreToolUse" || e == "PostToolUse" ||
      e == "PostToolUseFailure" || e == "PermissionDenied" || e == "SubagentStart" ||
      e == "SubagentStop") {
    return kStateWorking;
  }
  if (e == "PermissionRequest") return kStateWaitingPermission;
  return "";
}

// Works on the text alone: an absent value, null, and an empty list or object mean no work.
// Anything else counts, even "[ ]" with a space inside.
bool hasPendingWork(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  return !(v.empty() || v == "null" || v == "[]" || v == "{}");
}

// Separate from StateForEvent, and the two may differ. A Stop with background tasks or crons left
// is idle but gives no completion notice, and PreToolUse for AskUserQuestion is working yet asks
// for input.
std::string noticeKindForReport(const AgentReport& r) {
  const std::string& e = r.HookEventName;
  if (e == "Stop") {
    bool pending = hasPendingWork(r.BackgroundTasks) || hasPendingWork(r.SessionCrons);
    return pending ? "" : kNoticeCompleted;
  }
  if (e == "StopFailure" || e == "Interrupt") return kNoticeFailed;
  if (e == "PreToolUse") {
    bool asks = r.ToolName == "ExitPlanMode" || r.ToolName == "AskUserQuestion";
    return asks ? kNoticeInputRequired : "";
  }
  if (e == "Notification") {
    if (r.NotificationType == "idle_prompt" || r.NotificationType == "agent_needs_input") {
      return kNoticeInputRequired;
    }
    if (r.NotificationType == "agent_completed") return kNoticeCompleted;
    return "";
  }
  if (e == "PermissionRequest") return kNoticePermissionRequired;
  return "";
}

std::string normalizeReportDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves symbolic links but fails for a path that does not exist; such a path is only
  // cleaned as text.
  if (realpath(path.c_str(), resolved) != nullptr) return CleanPath(resolved);
  return CleanPath(path);
}

// The directory decides first, and a single match wins even if its tmux name differs. With no
// match the tmux name is searched among all records. Only the pane paths are cleaned here, so the
// directory must already be in clean form.
std::optional<model::TerminalSession> pickSessionForReport(
    const std::vector<model::TerminalSession>& records,
    const std::map<std::string, std::string>& pane_paths, const std::string& directory,
    const std::string& tmux_name) {
  if (!directory.empty() && !pane_paths.empty()) {
    std::vector<const model::TerminalSession*> candidates;
    for (const auto& r : records) {
      auto found = pane_paths.find(r.SessionID);
      if (found != pane_paths.end() && CleanPath(found->second) == directory) {
        candidates.push_back(&r);
      }
    }
    if (candidates.size() == 1) return *candidates[0];
    if (candidates.size() > 1) {
      // Several sessions work in that directory: only the tmux name can tell
      // them apart, and guessing would report on the wrong one.
      for (const auto* c : candidates) {
        if (c->TmuxSessionName == tmux_name) return *c;
      }
      // Falling through to the search below could pick a session of that name in another
      // directory.
      return std::nullopt;
    }
  }
  for (const auto& r : records) {
    // Without the check for an empty name, a report that has none would match the first session
    // that also has none.
    if (!tmux_name.empty() && r.TmuxSessionName == tmux_name) return r;
  }
  return std::nullopt;
}

AgentTable::AgentTable(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point AgentTable::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::pair<std::string, std::string> AgentTable::agentState(const std::string& session_id) {
  auto now = Now();
  MutexLock lock(agentMu);
  auto found = agentStates.find(session_id);
  if (found == agentStates.end() || now - found->second.UpdatedAt > kStateLifetime) return {};
  return {found->second.State, found->second.Agent};
}

void AgentTable::setAgentState(const std::string& session_id, const std::string& state,
                               const std::string& agent) {
  auto now = Now();
  MutexLock lock(agentMu);
  agentStates[session_id] = agentStatus{state, agent, now};
}

void AgentTable::clearAgentState(const std::string& session_id) {
  MutexLock lock(agentMu);
  agentStates.erase(session_id);
  agentNotices.erase(session_id);
}

std::optional<model::AgentNotice> AgentTable::recordAgentNotice(
    const std::string& kind, const std::string& agent, const std::string& source_event,
    const model::TerminalSession& session) {
  if (kind.empty()) return std::nullopt;
  auto now = Now();
  MutexLock lock(agentMu);
  auto previous = agentNotices.find(session.SessionID);
  if (previous != agentNotices.end() && previous->second.Notice.Kind == kind) {
    auto since = now - previous->second.CreatedAt;
    const std::string& before = previous->second.SourceEvent;
    bool repeat = (kind == kNoticeCompleted && since < 10s) ||
                  (kind == kNoticePermissionRequired && since < 30s) ||
                  (kind == kNoticeInputRequired && source_event == "Notification" &&
                   (before == "PreToolUse" || before == "Notification") && since < 120s);
    if (repeat) return std::nullopt;
  }
  auto since_epoch = now.time_since_epoch();
  model::AgentNotice notice{
      .NoticeID =
          Sprintf("%s-%lld", session.SessionID.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count())),
      .Kind = kind,
      .Agent = agent,
      .SessionID = session.SessionID,
      .SessionName = session.DisplayName,
      .CreatedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(),
  };
  agentNotices[session.SessionID] = agentNoticeRecord{notice, source_event, now};
  return notice;
}

std::vector<model::AgentNotice> AgentTable::agentNoticesSnapshot() {
  auto now = Now();
  std::vector<model::AgentNotice> out;
  {
    MutexLock lock(agentMu);
    for (auto it = agentNotices.begin(); it != agentNotices.end();) {
      if (now - it->second.CreatedAt > kNoticeLifetime) {
        it = agentNotices.erase(it);
      } else {
        out.push_back(it->second.Notice);
        ++it;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAtMs > b.CreatedAtMs; });
  return out;
}

}  // namespace tiderun::agents
