// The session service's approval operations: an agent's permission request
// goes to the phone that controls its session, and the phone's signed answer
// comes back to the agent.
//
// The hook script in approval mode calls "approval.await" (ApprovalAwait)
// with the hook's input and its tmux session; the request is routed to the
// device holding the session's control lease (or, when that session has
// none, to the holder of the only controlled running session), published to
// it as "approval.request", and the call blocks until the device answers
// ("approval.respond"), the wait runs out or the request is cancelled. The
// agent's state turns "waiting_permission" while it waits. Phones ask for
// their pending request with "approval.pending". A signed answer is checked
// against the device's public key from the relay's device list, fetched for
// every answer so a revoked device can never answer.
//
// Threads: safe from any thread; several awaits may block at once. The
// approval manager and the lease manager have their own locks; nothing is
// held while publishing or talking to the relay.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/api/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/model/event.h"
#include "host/remote/approvals.h"
#include "host/remote/lease.h"
#include "host/remote/relay_http.h"
#include "host/store/store.h"

namespace tiderun::session {

class Approvals {
 public:
  struct Options {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<remote::LeaseManager> leases;
    std::shared_ptr<remote::ApprovalManager> manager;
    model::Publisher publisher;  // empty: no request can reach a phone
    // The relay's HTTP endpoints, for the device list; null without a relay.
    std::shared_ptr<remote::RelayHttp> relay;
    // The session's current agent state.
    std::function<std::string(const std::string& session_id)> agent_state;
    // Sets the session's agent state to "waiting_permission" for "claude"
    // and publishes "session.updated".
    std::function<void(const model::TerminalSession& session)> mark_waiting_permission;
  };
  explicit Approvals(Options options) : options_(std::move(options)) {}

  // Serves "approval.await". The decision is empty only when no device
  // controls the session (error kNotController); "deny" for malformed input,
  // unknown sessions and publishing failures; then whatever the wait gives.
  api::ApprovalOutcome ApprovalAwait(const Context& ctx, const api::ApprovalRequest& request);
  // The device's pending request as the device sees it, or none.
  std::optional<Json> PendingApproval(const std::string& device_id);
  // A device's answer, `signature` the 64 decoded bytes. Fails with the
  // relay's error, kNotController for a device that is not (or no longer)
  // paired or has no key, or the approval manager's checks.
  [[nodiscard]] Status ApprovalRespond(const Context& ctx, const std::string& device_id,
                                       const std::string& request_id,
                                       const std::string& decision,
                                       const std::string& signature);
  // Discard the requests of a session (the owner revoked its control) or of
  // a device (it went away); their agents receive "deny".
  void CancelSession(const std::string& session_id);
  void CancelDevice(const std::string& device_id);

  const std::shared_ptr<remote::ApprovalManager>& manager() const { return options_.manager; }

 private:
  // The session the request goes to and the device that answers; kNotController
  // when nobody controls it.
  Result<std::pair<model::TerminalSession, std::string>> Route(
      const model::TerminalSession& session);

  const Options options_;  // constant after construction
};

// The approval manager's decision log line.
void LogApprovalDecision(const std::string& request_id, const std::string& session_id,
                         const std::string& device_id, const std::string& tool_name,
                         const std::string& decision);

}  // namespace tiderun::session
