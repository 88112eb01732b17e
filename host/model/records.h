// The shared value records of the daemon: the persisted session record, its
// slimmer form for phones, the host status, the snapshot that `state.get`
// answers, the terminal-application record, the agent notice and the results
// of the session operations.
//
// They are plain values with no behaviour: components hand out copies. ToJson
// writes members in their declared order and leaves out the members that are
// omitted when empty; FromJson reads leniently (keys in any case, unknown keys
// ignored) and refuses members of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tiderun::model {

inline constexpr char kProductVersion[] = "0.1.13";

// lifecycleState values.
inline constexpr char kLifecycleStarting[] = "starting";
inline constexpr char kLifecycleActive[] = "active";
inline constexpr char kLifecycleEnded[] = "ended";
// activityState values.
inline constexpr char kActivityUnknown[] = "unknown";
inline constexpr char kActivityIdle[] = "idle";

// The persisted record of one managed terminal session.
struct TerminalSession {
  std::string SessionID;
  std::string DisplayName;
  uint64_t Version = 0;
  std::string MacDeviceID;
  std::string TmuxSessionName;
  std::string TerminalBundleID;
  std::string AgentID;
  std::string LifecycleState;
  std::string ActivityState;
  bool ClientAttached = false;
  bool RemoteControlled = false;
  std::string AgentState;  // omitted when empty
  std::string Agent;       // omitted when empty
  uint64_t LastOutputSeq = 0;
  int64_t UpdatedAtMs = 0;
  int64_t CreatedAtMs = 0;
  std::string LastLaunchWarning;  // omitted when empty

  bool operator==(const TerminalSession&) const = default;
};

struct AgentNotice {
  std::string NoticeID;
  std::string Kind;
  std::string Agent;
  std::string SessionID;
  std::string SessionName;
  int64_t CreatedAtMs = 0;

  bool operator==(const AgentNotice&) const = default;
};

// The record phones see.
struct RemoteSession {
  std::string SessionID;
  std::string DisplayName;
  uint64_t Version = 0;
  std::string TerminalBundleID;
  std::string LifecycleState;
  std::string ActivityState;
  bool ClientAttached = false;
  std::string AgentState;                 // omitted when empty
  std::string Agent;                      // omitted when empty
  std::optional<AgentNotice> Notice;      // "agentNotice", omitted when absent
  int64_t UpdatedAtMs = 0;
  int64_t CreatedAtMs = 0;
};

struct HostStatus {
  std::string Version;
  int PID = 0;
  std::string MacDeviceID;
  int64_t UptimeSeconds = 0;
  std::string SocketPath;
  std::string StateDirectory;
  bool TmuxAvailable = false;
  std::string TmuxPath;     // omitted when empty
  std::string TmuxVersion;  // omitted when empty
  std::string TmuxSource;   // omitted when empty
  std::string TmuxError;    // omitted when empty
  std::string DefaultTerminal;
  std::string TerminalFallbackNote;  // omitted when empty
  bool RelayConfigured = false;
  bool RelayConnected = false;
  std::string RelayURL;        // omitted when empty
  std::string RelayPublicURL;  // omitted when empty
  std::string RelayError;      // omitted when empty
  bool AgentHooksEnabled = false;
  bool CodexHooksEnabled = false;
};

// One supported terminal application.
struct Terminal {
  std::string BundleID;
  std::string Name;
  bool Installed = false;
  std::string Adapter;
  std::string AdapterStatus;

  bool operator==(const Terminal&) const = default;
};

// The answer to `state.get`.
struct Snapshot {
  HostStatus Host;
  std::vector<Terminal> Terminals;
  std::vector<TerminalSession> Sessions;    // newest first; never absent
  std::vector<AgentNotice> AgentNotices;    // omitted when empty
};

struct CreateSessionResult {
  TerminalSession Session;
  std::string Warning;  // omitted when empty
};

struct AttachResult {
  TerminalSession Session;
  std::string TerminalName;
};

struct RenameResult {
  TerminalSession Session;
};

struct StopResult {
  TerminalSession Session;
};

struct RemoteSessionsResult {
  std::vector<RemoteSession> Sessions;
  int64_t GeneratedAtMs = 0;
};

Json ToJson(const TerminalSession& s);
Json ToJson(const AgentNotice& n);
Json ToJson(const RemoteSession& s);
Json ToJson(const HostStatus& h);
Json ToJson(const Terminal& t);
Json ToJson(const Snapshot& s);
Json ToJson(const CreateSessionResult& r);
Json ToJson(const AttachResult& r);
Json ToJson(const RenameResult& r);
Json ToJson(const StopResult& r);
Json ToJson(const RemoteSessionsResult& r);

[[nodiscard]] Status FromJson(const Json& j, TerminalSession& out);
[[nodiscard]] Status FromJson(const Json& j, AgentNotice& out);

// The text of every version conflict.
inline constexpr char kVersionConflictText[] = "terminal name was changed by another client";
inline constexpr ErrorKind kVersionConflictKind{"version conflict"};

// A version-conflict error carrying a copy of the stored record as it was at
// the moment of the conflict. Recognised by kind (kVersionConflictKind);
// the record is read back with ConflictCurrent.
Error VersionConflictError(const TerminalSession& current);
// The record a version conflict carries, through any wrapping; nothing for
// other errors.
std::optional<TerminalSession> ConflictCurrent(const Error& error);

}  // namespace tiderun::model
