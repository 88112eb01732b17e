// The app's copies of the daemon's records, as the local protocol carries them.
//
// Every component of the app that talks to the daemon (the supervisor, the
// model, the menu, the notice watcher, the diagnostic report) receives these
// plain values from HostClient. They are read with the daemon's member names,
// exactly as spelled (no case folding): a required member that is missing or of
// the wrong type makes the whole response undecodable, an optional member that
// is missing or null stays absent, unknown members are ignored. Written back to
// JSON they keep their declared member order and leave absent optional members
// out. Every record compares equal member by member.
//
// Time stamps stay integer milliseconds since the Unix epoch; only views turn
// them into dates. Pure values: no locks, no I/O, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tiderun::kit {

// The `host` member of a snapshot. The daemon always sends `macDeviceId`, the
// relay flags and the hook flags, but the app reads them as optional and
// treats an absent flag as false where it shows one.
struct HostStatus {
  std::string version;
  int64_t pid = 0;
  std::optional<std::string> macDeviceId;
  int64_t uptimeSeconds = 0;
  std::string socketPath;
  std::string stateDirectory;
  bool tmuxAvailable = false;
  std::optional<std::string> tmuxPath;
  std::optional<std::string> tmuxVersion;
  std::optional<std::string> tmuxSource;
  std::optional<std::string> tmuxError;
  std::string defaultTerminal;  // a bundle identifier
  std::optional<std::string> terminalFallbackNote;
  std::optional<bool> relayConfigured;
  std::optional<bool> relayConnected;
  std::optional<std::string> relayUrl;
  std::optional<std::string> relayPublicUrl;
  std::optional<std::string> relayError;
  std::optional<bool> agentHooksEnabled;
  std::optional<bool> codexHooksEnabled;

  bool operator==(const HostStatus&) const = default;
};

// The daemon's terminal-application record. Identity: bundleId.
struct TerminalDescriptor {
  std::string bundleId;
  std::string name;
  bool installed = false;
  std::string adapter;
  std::string adapterStatus;

  const std::string& id() const { return bundleId; }
  bool operator==(const TerminalDescriptor&) const = default;
};

// One managed terminal session. The daemon's `agentState` and `agent` members
// are not read. Identity: sessionId.
struct TerminalSession {
  std::string sessionId;
  std::string displayName;
  uint64_t version = 0;
  std::string macDeviceId;
  std::string tmuxSessionName;
  std::string terminalBundleId;
  std::string agentId;
  std::string lifecycleState;
  std::string activityState;
  std::optional<bool> clientAttached;
  std::optional<bool> remoteControlled;
  uint64_t lastOutputSeq = 0;
  int64_t updatedAtMs = 0;
  int64_t createdAtMs = 0;
  std::optional<std::string> lastLaunchWarning;

  const std::string& id() const { return sessionId; }
  // "active" or "starting", compared exactly.
  bool isActive() const;
  bool operator==(const TerminalSession&) const = default;
};

// Something an agent reported that deserves the user's attention. Identity:
// noticeId.
struct AgentNotice {
  std::string noticeId;
  std::string kind;
  std::string agent;
  std::string sessionId;
  std::string sessionName;
  int64_t createdAtMs = 0;

  const std::string& id() const { return noticeId; }
  bool operator==(const AgentNotice&) const = default;
};

// The answer to "state.get". Absent or null `terminals` and `sessions` read as
// empty arrays; absent `agentNotices` stays absent, which the notice watcher
// tells apart from an empty list.
struct Snapshot {
  HostStatus host;
  std::vector<TerminalDescriptor> terminals;
  std::vector<TerminalSession> sessions;
  std::optional<std::vector<AgentNotice>> agentNotices;

  bool operator==(const Snapshot&) const = default;
};

struct CreateSessionResult {
  TerminalSession session;
  std::optional<std::string> warning;
  bool operator==(const CreateSessionResult&) const = default;
};

struct AttachResult {
  TerminalSession session;
  std::string terminalName;
  bool operator==(const AttachResult&) const = default;
};

struct StopResult {
  TerminalSession session;
  bool operator==(const StopResult&) const = default;
};

// Also the shape of a "version_conflict" error's `data`: the session's current
// record.
struct RenameResult {
  TerminalSession session;
  bool operator==(const RenameResult&) const = default;
};

struct PairingOffer {
  std::string offerId;
  std::string claimSecret;
  int64_t expiresAtMs = 0;
  std::optional<std::string> e2eeKey;
  bool operator==(const PairingOffer&) const = default;
};

// A phone's claim on a pairing offer. The daemon's `e2ee` member is not read.
// Identity: claimId.
struct PairingClaim {
  std::string claimId;
  std::string deviceName;
  std::string devicePublicKey;
  std::string publicKeyHash;
  int64_t claimedAtMs = 0;

  const std::string& id() const { return claimId; }
  bool operator==(const PairingClaim&) const = default;
};

// Identity: deviceId.
struct PairedDevice {
  std::string deviceId;
  std::string hostId;
  std::string name;
  std::string publicKey;
  std::vector<std::string> permissions;
  int64_t createdAtMs = 0;
  std::optional<int64_t> revokedAtMs;

  const std::string& id() const { return deviceId; }
  // Not revoked: revokedAtMs absent or zero.
  bool isActive() const;
  bool operator==(const PairedDevice&) const = default;
};

// Small results of the other methods.
struct EmptyResult {
  bool operator==(const EmptyResult&) const = default;
};
struct OperationResult {
  bool ok = false;
  bool operator==(const OperationResult&) const = default;
};
struct DefaultTerminalResult {
  std::string bundleId;
  bool operator==(const DefaultTerminalResult&) const = default;
};
struct AgentHooksStatus {
  bool enabled = false;
  bool operator==(const AgentHooksStatus&) const = default;
};
struct RevokeControlResult {
  std::string sessionId;
  bool operator==(const RevokeControlResult&) const = default;
};

// Reading. Each returns the record, or a text naming the offending member by
// its path (for example "sessions[0].agentId: required member is missing").
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& value);

// Writing, in declared member order, absent optional members left out.
nlohmann::ordered_json toJson(const HostStatus& v);
nlohmann::ordered_json toJson(const TerminalDescriptor& v);
nlohmann::ordered_json toJson(const TerminalSession& v);
nlohmann::ordered_json toJson(const AgentNotice& v);
nlohmann::ordered_json toJson(const Snapshot& v);
nlohmann::ordered_json toJson(const CreateSessionResult& v);
nlohmann::ordered_json toJson(const AttachResult& v);
nlohmann::ordered_json toJson(const StopResult& v);
nlohmann::ordered_json toJson(const RenameResult& v);
nlohmann::ordered_json toJson(const PairingOffer& v);
nlohmann::ordered_json toJson(const PairingClaim& v);
nlohmann::ordered_json toJson(const PairedDevice& v);

}  // namespace tiderun::kit
