#include "host/session/service.h"

#include <unistd.h>

namespace tiderun::session {
namespace {

std::unexpected<Error> NotAvailable(const char* feature) {
  return Fail(std::string(feature) + " is not available in this version of the host yet",
              ErrorKind::kNotAvailable);
}

}  // namespace

Service::Service(ServiceOptions options)
    : options_(std::move(options)), started_at_(std::chrono::steady_clock::now()) {}

void Service::Close() {}

model::HostStatus Service::HostStatus() const {
  model::HostStatus h;
  h.Version = options_.version;
  h.PID = static_cast<int>(getpid());
  h.MacDeviceID = options_.store->MacDeviceID();
  h.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - started_at_)
                        .count();
  h.SocketPath = options_.paths.Socket;
  h.StateDirectory = options_.paths.Root;
  h.TmuxAvailable = !options_.tmux.Path.empty();
  h.TmuxPath = options_.tmux.Path;
  h.TmuxVersion = options_.tmux.Version;
  h.TmuxSource = options_.tmux.Source;
  if (options_.tmux_error) h.TmuxError = options_.tmux_error->text();
  return h;
}

Result<model::Snapshot> Service::Snapshot(const Context&) {
  model::Snapshot snap;
  snap.Host = HostStatus();
  snap.Sessions = options_.store->List();
  return snap;
}

Result<model::CreateSessionResult> Service::Create(const Context&) {
  return NotAvailable("creating sessions");
}

Result<model::AttachResult> Service::Reattach(const Context&, const std::string&) {
  return NotAvailable("reopening sessions");
}

Result<model::RenameResult> Service::Rename(const Context&, const std::string& session_id,
                                            const std::string& display_name,
                                            uint64_t expected_version) {
  auto renamed = options_.store->Rename(session_id, display_name, expected_version);
  if (!renamed) return Fail(renamed.error());
  return model::RenameResult{*renamed};
}

Result<model::StopResult> Service::Stop(const Context&, const std::string&, bool) {
  return NotAvailable("stopping sessions");
}

Result<model::TerminalSession> Service::FocusedSession(const Context&) {
  return NotAvailable("finding the focused session");
}

Result<model::StopResult> Service::StopFocused(const Context&) {
  return NotAvailable("stopping the focused session");
}

Status Service::SetDefaultTerminal(const Context&, const std::string&) {
  return NotAvailable("choosing the default terminal");
}

void Service::WatchAppProcess(const Context&, int) {}

Status Service::HandleAgentReport(const Context&, const api::AgentReport&) {
  return NotAvailable("agent reports");
}

api::ApprovalOutcome Service::ApprovalAwait(const Context&, const api::ApprovalRequest&) {
  return {"", NotAvailable("approval requests").error()};
}

Result<bool> Service::AgentHooksStatus(const Context&) { return NotAvailable("agent hooks"); }
Status Service::EnableAgentHooks(const Context&) { return NotAvailable("agent hooks"); }
Status Service::DisableAgentHooks(const Context&) { return NotAvailable("agent hooks"); }
Result<bool> Service::CodexHooksStatus(const Context&) { return NotAvailable("agent hooks"); }
Status Service::EnableCodexHooks(const Context&) { return NotAvailable("agent hooks"); }
Status Service::DisableCodexHooks(const Context&) { return NotAvailable("agent hooks"); }

Status Service::RevokeControl(const Context&, const std::string&) {
  return NotAvailable("remote control");
}

Result<Json> Service::CreatePairingOffer(const Context&) { return NotAvailable("pairing"); }
Result<Json> Service::PairingClaims(const Context&, const std::string&) {
  return NotAvailable("pairing");
}
Status Service::ConfirmPairing(const Context&, const api::PairingConfirmation&) {
  return NotAvailable("pairing");
}
Result<Json> Service::PairedDevices(const Context&) { return NotAvailable("pairing"); }
Status Service::RevokeDevice(const Context&, const std::string&) { return NotAvailable("pairing"); }

}  // namespace tiderun::session
