#include "host/model/records.h"

namespace tiderun::model {

// Eleven members come before agentState and do not depend on content. With the three optional
// strings empty the object has 14 members, with all of them set 17.
Json ToJson(const TerminalSession& s) {
  Json j = Json::object();
  j["sessionId"] = s.SessionID;
  j["displayName"] = s.DisplayName;
  j["version"] = s.Version;
  j["macDeviceId"] = s.MacDeviceID;
  j["tmuxSessionName"] = s.TmuxSessionName;
  j["terminalBundleId"] = s.TerminalBundleID;
  j["agentId"] = s.AgentID;
  j["lifecycleState"] = s.LifecycleState;
  j["activityState"] = s.ActivityState;
  j["clientAttached"] = s.ClientAttached;
  j["remoteControlled"] = s.RemoteControlled;
  PutIfNotEmpty(j, "agentState", s.AgentState);
  PutIfNotEmpty(j, "agent", s.Agent);
  j["lastOutputSeq"] = s.LastOutputSeq;
  j["updatedAtMs"] = s.UpdatedAtMs;
  j["createdAtMs"] = s.CreatedAtMs;
  PutIfNotEmpty(j, "lastLaunchWarning", s.LastLaunchWarning);
  return j;
}

Json ToJson(const AgentNotice& n) {
  Json j = Json::object();
  j["noticeId"] = n.NoticeID;
  j["kind"] = n.Kind;
  j["agent"] = n.Agent;
  j["sessionId"] = n.SessionID;
  j["sessionName"] = n.SessionName;
  j["createdAtMs"] = n.CreatedAtMs;
  return j;
}

// Leaves out members of the full session record such as the tmux session name, device id and
// output sequence. A field added to TerminalSession therefore does not reach phones until it is
// added here and to RemoteSession.
Json ToJson(const RemoteSession& s) {
  Json j = Json::object();
  j["sessionId"] = s.SessionID;
  j["displayName"] = s.DisplayName;
  j["version"] = s.Version;
  j["terminalBundleId"] = s.TerminalBundleID;
  j["lifecycleState"] = s.LifecycleState;
  j["activityState"] = s.ActivityState;
  j["clientAttached"] = s.ClientAttached;
  PutIfNotEmpty(j, "agentState", s.AgentState);
  PutIfNotEmpty(j, "agent", s.Agent);
  // Tests for presence, not content: a notice whose strings are all empty is still written.
  if (s.Notice) j["agentNotice"] = ToJson(*s.Notice);
  j["updatedAtMs"] = s.UpdatedAtMs;
  j["createdAtMs"] = s.CreatedAtMs;
  return j;
}

Json ToJson(const HostStatus& h) {
  Json j = Json::object();
  j["version"] = h.Version;
  j["pid"] = h.PID;
  j["macDeviceId"] = h.MacDeviceID;
  j["uptimeSeconds"] = h.UptimeSeconds;
  j["socketPath"] = h.SocketPath;
  j["stateDirectory"] = h.StateDirectory;
  // Written in both cases, so a reader can tell that tmux is unavailable even though the tmux
  // strings below may be missing. The two relay flags do the same for the relay strings.
  j["tmuxAvailable"] = h.TmuxAvailable;
  PutIfNotEmpty(j, "tmuxPath", h.TmuxPath);
  PutIfNotEmpty(j, "tmuxVersion", h.TmuxVersion);
  PutIfNotEmpty(j, "tmuxSource", h.TmuxSource);
  PutIfNotEmpty(j, "tmuxError", h.TmuxError);
  j["defaultTerminal"] = h.DefaultTerminal;
  PutIfNotEmpty(j, "terminalFallbackNote", h.TerminalFallbackNote);
  j["relayConfigured"] = h.RelayConfigured;
  j["relayConnected"] = h.RelayConnected;
  PutIfNotEmpty(j, "relayUrl", h.RelayURL);
  PutIfNotEmpty(j, "relayPublicUrl", h.RelayPublicURL);
  PutIfNotEmpty(j, "relayError", h.RelayError);
  j["agentHooksEnabled"] = h.AgentHooksEnabled;
  j["codexHooksEnabled"] = h.CodexHooksEnabled;
  return j;
}

Json ToJson(const Terminal& t) {
  Json j = Json::object();
  j["bundleId"] = t.BundleID;
  j["name"] = t.Name;
  j["installed"] = t.Installed;
  j["adapter"] = t.Adapter;
  j["adapterStatus"] = t.AdapterStatus;
  return j;
}

template <typename T>
static Json ArrayOf(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(ToJson(item));
  return a;
}

Json ToJson(const Snapshot& s) {
  Json j = Json::object();
  j["host"] = ToJson(s.Host);
  j["terminals"] = ArrayOf(s.Terminals);
  j["sessions"] = ArrayOf(s.Sessions);
  // Unlike terminals and sessions, which become [] when empty, this key is dropped altogether.
  if (!s.AgentNotices.empty()) j["agentNotices"] = ArrayOf(s.AgentNotices);
  return j;
}

Json ToJson(const CreateSessionResult& r) {
  Json j = Json::object();
  j["session"] = ToJson(r.Session);
  PutIfNotEmpty(j, "warning", r.Warning);
  return j;
}

Json ToJson(const AttachResult& r) {
  Json j = Json::object();
  j["session"] = ToJson(r.Session);
  j["terminalName"] = r.TerminalName;
  return j;
}

// The inner braces form a key and value pair, so the result is an object with one member, not an
// array.
Json ToJson(const RenameResult& r) { return Json{{"session", ToJson(r.Session)}}; }

Json ToJson(const StopResult& r) { return Json{{"session", ToJson(r.Session)}}; }

Json ToJson(const RemoteSessionsResult& r) {
  Json j = Json::object();
  j["sessions"] = ArrayOf(r.Sessions);
  j["generatedAtMs"] = r.GeneratedAtMs;
  return j;
}

// Reads into a local record and moves it to out after the reader reports success, so a member of
// the wrong type leaves the caller's record as it was. The reader keeps its status through the
// chain, which is why one check at the end is enough.
Status FromJson(const Json& j, TerminalSession& out) {
  TerminalSession s;
  JsonReader r(j);
  r.String("sessionId", s.SessionID)
      .String("displayName", s.DisplayName)
      .Uint64("version", s.Version)
      .String("macDeviceId", s.MacDeviceID)
      .String("tmuxSessionName", s.TmuxSessionName)
      .String("terminalBundleId", s.TerminalBundleID)
      .String("agentId", s.AgentID)
      .String("lifecycleState", s.LifecycleState)
      .String("activityState", s.ActivityState)
      .Bool("clientAttached", s.ClientAttached)
      .Bool("remoteControlled", s.RemoteControlled)
      .String("agentState", s.AgentState)
      .String("agent", s.Agent)
      .Uint64("lastOutputSeq", s.LastOutputSeq)
      .Int64("updatedAtMs", s.UpdatedAtMs)
      .Int64("createdAtMs", s.CreatedAtMs)
      .String("lastLaunchWarning", s.LastLaunchWarning);
  // Must stay ahead of the move, or a partly read record would reach the caller.
  if (!r.ok()) return r.status();
  out = std::move(s);
  return {};
}

Status FromJson(const Json& j, AgentNotice& out) {
  AgentNotice n;
  JsonReader r(j);
  r.String("noticeId", n.NoticeID)
      .String("kind", n.Kind)
      .String("agent", n.Agent)
      .String("sessionId", n.SessionID)
      .String("sessionName", n.SessionName)
      .Int64("createdAtMs", n.CreatedAtMs);
  if (!r.ok()) return r.status();
  out = std::move(n);
  return {};
}

Error VersionConflictError(const TerminalSession& current) {
  return Error(kVersionConflictText, kVersionConflictKind).WithPayload(current);
}

std::optional<TerminalSession> ConflictCurrent(const Error& error) {
  if (!error.Is(kVersionConflictKind)) return std::nullopt;
  if (const auto* current = std::any_cast<TerminalSession>(&error.payload())) return *current;
  return std::nullopt;
}

}  // namespace tiderun::model
