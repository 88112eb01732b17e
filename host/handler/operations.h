// What the remote request handler asks of the session service: exactly the
// operations phones' requests end in, and nothing else.
//
// The session service implements it; handler tests implement it with a
// fake. The interface lives beside the handler, not in the session module,
// so the handler depends only on this list and the session module depends
// on the handler module (never the other way round).
//
// Threads: every operation may be called from the relay's request thread and
// from scroll-frame tasks concurrently with each other and with local API
// requests; implementations guard their own state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/model/event.h"
#include "host/model/records.h"
#include "host/remote/lease.h"
#include "host/stream/manager.h"
#include "host/tmux/input.h"

namespace tiderun::handler {

class Operations {
 public:
  virtual ~Operations() = default;

  // Sessions.
  virtual Result<model::CreateSessionResult> CreateRemote(const Context& ctx) = 0;
  virtual Result<model::StopResult> Stop(const Context& ctx, const std::string& session_id,
                                         bool confirmed) = 0;
  virtual Result<model::RenameResult> Rename(const Context& ctx, const std::string& session_id,
                                             const std::string& display_name,
                                             uint64_t expected_version) = 0;
  virtual Result<model::RemoteSessionsResult> RemoteSessions(const Context& ctx) = 0;

  // Terminal streaming and input.
  virtual Result<stream::SubscribeResult> TerminalSubscribeReplacing(
      const Context& ctx, const std::string& session_id, const std::string& device_id,
      model::Publisher publisher, int columns, int rows, const std::string& transport,
      const std::string& native_nonce, const std::string& replaces_subscription_id) = 0;
  virtual void UnsubscribeTerminal(const std::string& device_id,
                                   const std::string& subscription_id) = 0;
  virtual Result<stream::SnapshotResult> TerminalSnapshotForDevice(
      const Context& ctx, const std::string& session_id, const std::string& device_id) = 0;
  virtual Status TerminalInput(const Context& ctx, const std::string& session_id,
                               const std::string& device_id, const std::string& lease_id,
                               std::string_view data) = 0;
  virtual Status TerminalKey(const Context& ctx, const std::string& session_id,
                             const std::string& device_id, const std::string& lease_id,
                             const std::string& key) = 0;
  virtual Status TerminalResize(const Context& ctx, const std::string& session_id,
                                const std::string& device_id, const std::string& lease_id,
                                int columns, int rows) = 0;
  virtual Result<tmux::ScrollStats> TerminalScroll(const Context& ctx,
                                                   const std::string& session_id,
                                                   const std::string& device_id,
                                                   const std::string& lease_id,
                                                   const std::string& direction, int lines) = 0;
  // Blocks for the duration of the stream; seals the frames for the device.
  virtual Status StreamScrollFrames(const Context& ctx, const std::string& session_id,
                                    const std::string& device_id, const std::string& lease_id,
                                    const std::string& direction, int lines,
                                    std::chrono::milliseconds duration,
                                    model::Publisher publisher) = 0;

  // Control leases.
  virtual Result<remote::Grant> AcquireControl(const std::string& session_id,
                                               const std::string& device_id, bool takeover) = 0;
  virtual Result<remote::Grant> RenewControl(const std::string& session_id,
                                             const std::string& device_id,
                                             const std::string& lease_id) = 0;
  virtual Status ReleaseControl(const std::string& session_id, const std::string& device_id,
                                const std::string& lease_id) = 0;

  // Approvals and departing devices.
  // The device's pending approval request as phones see it, or nothing.
  virtual std::optional<Json> PendingApproval(const std::string& device_id) = 0;
  virtual Status ApprovalRespond(const Context& ctx, const std::string& device_id,
                                 const std::string& request_id, const std::string& decision,
                                 std::string_view signature) = 0;
  virtual void DisconnectRemoteDevice(const std::string& device_id) = 0;

  // The device's terminal key (from pairing), or nothing: then the device is
  // served in plain text.
  virtual std::optional<std::string> TerminalEncryptionKey(const std::string& device_id) = 0;
};

}  // namespace tiderun::handler
