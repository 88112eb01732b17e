// What phones ask of the service, and what happens when a phone leaves.
//
// The terminal work is TerminalOps', the control leases Control's and the
// approval work the Approvals component's; the service only forwards to
// them. A departing device's pending requests are denied, and it loses its
// terminal subscriptions and its control leases.
#include "host/session/service.h"

namespace tiderun::session {

Result<std::pair<model::TerminalSession, tmux::Runtime>> Service::ActiveSession(
    const Context& ctx, const std::string& session_id) {
  return terminal_ops_.ActiveSession(ctx, session_id);
}

std::optional<std::string> Service::TerminalEncryptionKey(const std::string& device_id) {
  return terminal_ops_.TerminalEncryptionKey(device_id);
}

Result<stream::SubscribeResult> Service::TerminalSubscribe(const Context& ctx,
                                                           const std::string& session_id,
                                                           const std::string& device_id,
                                                           model::Publisher publisher, int columns,
                                                           int rows) {
  return terminal_ops_.TerminalSubscribe(ctx, session_id, device_id, std::move(publisher), columns,
                                         rows);
}

Result<stream::SubscribeResult> Service::TerminalSubscribeWithTransport(
    const Context& ctx, const std::string& session_id, const std::string& device_id,
    model::Publisher publisher, int columns, int rows, const std::string& transport,
    const std::string& native_nonce) {
  return terminal_ops_.TerminalSubscribeWithTransport(
      ctx, session_id, device_id, std::move(publisher), columns, rows, transport, native_nonce);
}

Result<stream::SubscribeResult> Service::TerminalSubscribeReplacing(
    const Context& ctx, const std::string& session_id, const std::string& device_id,
    model::Publisher publisher, int columns, int rows, const std::string& transport,
    const std::string& native_nonce, const std::string& replaces_subscription_id) {
  return terminal_ops_.TerminalSubscribeReplacing(ctx, session_id, device_id, std::move(publisher),
                                                  columns, rows, transport, native_nonce,
                                                  replaces_subscription_id);
}

Result<stream::SnapshotResult> Service::TerminalSnapshot(const Context& ctx,
                                                         const std::string& session_id) {
  return terminal_ops_.TerminalSnapshot(ctx, session_id);
}

Result<stream::SnapshotResult> Service::TerminalSnapshotForDevice(const Context& ctx,
                                                                  const std::string& session_id,
                                                                  const std::string& device_id) {
  return terminal_ops_.TerminalSnapshotForDevice(ctx, session_id, device_id);
}

void Service::UnsubscribeTerminal(const std::string& device_id,
                                  const std::string& subscription_id) {
  terminal_ops_.UnsubscribeTerminal(device_id, subscription_id);
}

Status Service::TerminalInput(const Context& ctx, const std::string& session_id,
                              const std::string& device_id, const std::string& lease_id,
                              std::string_view data) {
  return terminal_ops_.TerminalInput(ctx, session_id, device_id, lease_id, data);
}

Status Service::TerminalKey(const Context& ctx, const std::string& session_id,
                            const std::string& device_id, const std::string& lease_id,
                            const std::string& key) {
  return terminal_ops_.TerminalKey(ctx, session_id, device_id, lease_id, key);
}

Result<tmux::ScrollStats> Service::TerminalScroll(const Context& ctx, const std::string& session_id,
                                                  const std::string& device_id,
                                                  const std::string& lease_id,
                                                  const std::string& direction, int lines) {
  return terminal_ops_.TerminalScroll(ctx, session_id, device_id, lease_id, direction, lines);
}

Status Service::StreamScrollFrames(const Context& ctx, const std::string& session_id,
                                   const std::string& device_id, const std::string& lease_id,
                                   const std::string& direction, int lines,
                                   std::chrono::milliseconds duration, model::Publisher publisher) {
  return terminal_ops_.StreamScrollFrames(ctx, session_id, device_id, lease_id, direction, lines,
                                          duration, std::move(publisher));
}

Status Service::TerminalResize(const Context& ctx, const std::string& session_id,
                               const std::string& device_id, const std::string& lease_id,
                               int columns, int rows) {
  return terminal_ops_.TerminalResize(ctx, session_id, device_id, lease_id, columns, rows);
}

Result<remote::Grant> Service::AcquireControl(const std::string& session_id,
                                              const std::string& device_id, bool takeover) {
  return control_.AcquireControl(session_id, device_id, takeover);
}

Result<remote::Grant> Service::RenewControl(const std::string& session_id,
                                            const std::string& device_id,
                                            const std::string& lease_id) {
  return control_.RenewControl(session_id, device_id, lease_id);
}

Status Service::ReleaseControl(const std::string& session_id, const std::string& device_id,
                               const std::string& lease_id) {
  return control_.ReleaseControl(session_id, device_id, lease_id);
}

std::optional<Json> Service::PendingApproval(const std::string& device_id) {
  return approvals_.PendingApproval(device_id);
}

Status Service::ApprovalRespond(const Context& ctx, const std::string& device_id,
                                const std::string& request_id, const std::string& decision,
                                std::string_view signature) {
  return approvals_.ApprovalRespond(ctx, device_id, request_id, decision, std::string(signature));
}

void Service::DisconnectRemoteDevice(const std::string& device_id) {
  approvals_.CancelDevice(device_id);
  streams_->DisconnectDevice(device_id);
  control_.leases()->DisconnectDevice(device_id);
}

}  // namespace tiderun::session
