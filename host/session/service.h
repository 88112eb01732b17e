// The session service: the centre of the daemon. Every local request that
// concerns managed sessions ends here.
//
// Built once at start-up from the version, the state paths, the metadata store
// and the tmux discovery result; none of these change afterwards. Calls come
// concurrently from the local API's connection threads: the store serialises
// its own operations and the service keeps no other mutable state yet.
//
// Session creation, terminal windows, agents, pairing and remote control are
// not part of this daemon yet; their methods answer with a kNotAvailable error
// that says so in plain words.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/api/service.h"
#include "host/config/paths.h"
#include "host/store/store.h"
#include "host/tmux/runtime.h"

namespace tiderun::session {

struct ServiceOptions {
  std::string version;
  config::Paths paths;
  std::shared_ptr<store::Store> store;
  tmux::Runtime tmux;                 // empty Path: no usable tmux
  std::optional<Error> tmux_error;    // why discovery found none
};

class Service : public api::LocalService {
 public:
  explicit Service(ServiceOptions options);

  // Releases what the service holds. Called once at shutdown.
  void Close();

  Result<model::Snapshot> Snapshot(const Context& ctx) override;
  Result<model::CreateSessionResult> Create(const Context& ctx) override;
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

 private:
  model::HostStatus HostStatus() const;

  // Constant after construction.
  const ServiceOptions options_;
  const std::chrono::steady_clock::time_point started_at_;
};

}  // namespace tiderun::session
