// What the local API needs from the rest of the daemon: one call per method of
// the method table. The session service implements it; protocol tests use a
// fake.
//
// Calls run on the connection's own thread, concurrently with calls from other
// connections, so an implementation must be safe for that. `ctx` is the
// daemon's stop context: requests are not cancelled when their client goes
// away, only when the daemon stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/model/records.h"

namespace tiderun::api {

// The outcome of waiting for an approval: a decision text and, separately, the
// error that may have ended the wait. Both may be set.
struct ApprovalOutcome {
  std::string decision;
  std::optional<Error> error;
};

struct AgentReport {
  std::string raw;
  std::string tmux_session;
  std::string agent;
  std::string cwd;
};

struct ApprovalRequest {
  std::string raw;
  std::string tmux_session;
  std::chrono::milliseconds timeout{60000};
  std::string agent;
};

struct PairingConfirmation {
  std::string offer_id;
  std::string claim_id;
  bool approved = false;
  std::vector<std::string> permissions;
};

class LocalService {
 public:
  virtual ~LocalService() = default;

  virtual Result<model::Snapshot> Snapshot(const Context& ctx) = 0;
  virtual Result<model::CreateSessionResult> Create(const Context& ctx) = 0;
  virtual Result<model::AttachResult> Reattach(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<model::RenameResult> Rename(const Context& ctx, const std::string& session_id,
                                             const std::string& display_name,
                                             uint64_t expected_version) = 0;
  virtual Result<model::StopResult> Stop(const Context& ctx, const std::string& session_id,
                                         bool confirmed) = 0;
  virtual Result<model::TerminalSession> FocusedSession(const Context& ctx) = 0;
  virtual Result<model::StopResult> StopFocused(const Context& ctx) = 0;
  virtual Status SetDefaultTerminal(const Context& ctx, const std::string& bundle_id) = 0;
  // Watches the application process; when it is gone the daemon stops.
  virtual void WatchAppProcess(const Context& ctx, int pid) = 0;

  virtual Status HandleAgentReport(const Context& ctx, const AgentReport& report) = 0;
  virtual ApprovalOutcome ApprovalAwait(const Context& ctx, const ApprovalRequest& request) = 0;

  virtual Result<bool> AgentHooksStatus(const Context& ctx) = 0;
  virtual Status EnableAgentHooks(const Context& ctx) = 0;
  virtual Status DisableAgentHooks(const Context& ctx) = 0;
  virtual Result<bool> CodexHooksStatus(const Context& ctx) = 0;
  virtual Status EnableCodexHooks(const Context& ctx) = 0;
  virtual Status DisableCodexHooks(const Context& ctx) = 0;

  virtual Status RevokeControl(const Context& ctx, const std::string& session_id) = 0;

  // Pairing answers are the pairing records as they go on the wire.
  virtual Result<Json> CreatePairingOffer(const Context& ctx) = 0;
  virtual Result<Json> PairingClaims(const Context& ctx, const std::string& offer_id) = 0;
  virtual Status ConfirmPairing(const Context& ctx, const PairingConfirmation& confirmation) = 0;
  virtual Result<Json> PairedDevices(const Context& ctx) = 0;
  virtual Status RevokeDevice(const Context& ctx, const std::string& device_id) = 0;
};

}  // namespace tiderun::api
