// Approval requests: an agent asks for permission to use a tool, the phone
// that controls its session decides.
//
// The session service files a request for the controlling device (Create),
// publishes it to that device and blocks the agent's hook in Wait. The device
// answers through the relay with a decision signed with its Ed25519 key
// (Respond); the signed text binds the request id, a nonce drawn with the
// request, the decision, the expiry and the device id, so an answer cannot be
// replayed onto another request, decision or device. A request ends with the
// first of: a verified answer, its expiry, the waiter's context, or a
// cancellation (the owner revoked control, the device went away, publishing
// failed). Requests live in memory only.
//
// Outcomes for the waiter: the device's decision; "deny" when cancelled;
// "local" (the agent asks on the computer) with "approval request expired" or
// the context's error. Answers that fail a check leave the request pending,
// so a corrected answer may still arrive before the expiry.
//
// Threads: one mutex guards the pending table and each record's consumed flag
// and decision slot. Respond and cancellation never block; Wait blocks its
// caller up to the expiry. OnDecision runs after the mutex is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "host/remote/lease.h"

namespace tiderun::remote {

// Decisions.
inline constexpr char kDecisionAllow[] = "allow";
inline constexpr char kDecisionDeny[] = "deny";
inline constexpr char kDecisionLocal[] = "local";
inline constexpr char kDecisionAllowAlways[] = "allow-always";

// Error texts; the errors carry the kinds below (and kLeaseNotHeldKind for
// kNotController) so callers recognise them through any wrapping.
inline constexpr char kApprovalNotFound[] = "approval request not found";
inline constexpr char kApprovalExpired[] = "approval request expired";
inline constexpr char kApprovalConsumed[] = "approval request already handled";
inline constexpr char kApprovalSignatureInvalid[] = "invalid approval signature";
inline constexpr char kApprovalDecisionInvalid[] = "invalid approval decision";
inline constexpr char kNotController[] = "device does not hold the control lease";
inline constexpr ErrorKind kApprovalNotFoundKind{"approval not found"};
inline constexpr ErrorKind kApprovalExpiredKind{"approval expired"};
inline constexpr ErrorKind kApprovalConsumedKind{"approval consumed"};
inline constexpr ErrorKind kApprovalSignatureInvalidKind{"approval signature invalid"};
// Not one of the four decisions, or not a permission request.
inline constexpr ErrorKind kApprovalDecisionInvalidKind{"approval decision invalid"};

// Reasons given to OnDecision when a request ends without an answer.
inline constexpr char kReasonExpired[] = "expired";
inline constexpr char kReasonCanceled[] = "canceled";

// The event type that carries a request to its device.
inline constexpr char kApprovalRequestEvent[] = "approval.request";

bool IsApprovalDecision(const std::string& decision);

// A copy of a pending request.
struct ApprovalRequest {
  std::string RequestID;  // "apr_" + 32 hexadecimal digits
  std::string SessionID;
  std::string DeviceID;  // the device that must answer
  std::string Nonce;     // "apr_" + 32 hexadecimal digits, drawn separately
  std::string Agent;
  std::string ToolName;
  std::string Summary;
  std::chrono::steady_clock::time_point ExpiresAt;  // compared on the monotonic clock
  int64_t ExpiresAtMs = 0;                          // the same instant in Unix milliseconds
};

// The object a device sees (event payload and "approval.pending" answer):
// requestId, sessionId, nonce, agent, toolName, summary, expiresAtMs.
Json ToJson(const ApprovalRequest& request);

// How a wait ended: the decision for the hook (may be empty when the caller
// decides) and the error that ended it, if any.
struct ApprovalOutcome {
  std::string decision;
  std::optional<Error> error;
};

// The summary of a tool call for the device: the `command` member of an
// object input when it is a non-empty string, else the input's JSON text, else
// (no input) the tool name. The first two are cut to 300 code points plus
// "…". `tool_input` is null when the payload had none.
std::string SummarizeToolCall(const Json* tool_input, const std::string& tool_name);

class ApprovalManager {
 public:
  using Clock = LeaseManager::Clock;
  // 16 random bytes in hexadecimal; "apr_" is put in front.
  using IdSource = std::function<Result<std::string>()>;
  // Called with request id, session id, device id, tool name and the decision
  // (or the reason the request ended without one).
  using DecisionCallback =
      std::function<void(const std::string& request_id, const std::string& session_id,
                         const std::string& device_id, const std::string& tool_name,
                         const std::string& decision)>;

  // `clock` defaults to the steady and system clocks, `ids` to the secure
  // random source; both are seams for tests. A test whose clock jumps calls
  // Poke so that waiters look at it again.
  explicit ApprovalManager(Clock clock = {}, IdSource ids = {}, DecisionCallback on_decision = {});
  ~ApprovalManager();

  [[nodiscard]] Result<ApprovalRequest> Create(const std::string& session_id,
                                               const std::string& device_id,
                                               const std::string& agent,
                                               const std::string& tool_name,
                                               const std::string& summary,
                                               std::chrono::milliseconds wait);
  // Blocks until the request is answered, expires, is cancelled or `ctx`
  // ends. An unknown id answers "deny" with kApprovalNotFound at once.
  ApprovalOutcome Wait(const Context& ctx, const std::string& request_id);
  // A device's answer. Checks, in order: a known decision, a pending
  // request, not yet answered, not expired (an expired request is removed),
  // the request's own device, a 32-byte key and a signature over the
  // request's message. Passing hands the decision to the waiter.
  [[nodiscard]] Status Respond(const std::string& request_id, const std::string& device_id,
                               const std::string& decision, const std::string& public_key,
                               const std::string& signature);
  // The device's unanswered, unexpired request that expires first.
  std::optional<ApprovalRequest> PendingFor(const std::string& device_id);
  // Discard every matching request; their waiters receive "deny".
  void CancelSession(const std::string& session_id);
  void CancelDevice(const std::string& device_id);

  // Wakes every waiter to look at the clock again.
  void Poke();
  // Requests in the table (answered ones until their waiter takes them).
  size_t size();
  // Calls of Wait that are waiting right now. For tests.
  int waiting();

 private:
  struct Record {
    ApprovalRequest request;
    std::optional<std::string> decision;  // the one-slot queue
    bool consumed = false;
  };
  struct Shared {
    Mutex mu;  // also guards every record's decision and consumed
    CondVar cv;
    std::map<std::string, std::shared_ptr<Record>> pending GUARDED_BY(mu);
    int waiting GUARDED_BY(mu) = 0;  // calls inside Wait's loop
  };

  // Removes the request if it is still filed; unless it was answered, marks
  // it consumed, offers "deny" to its waiter and returns it for the caller
  // to report once the mutex is free.
  std::optional<ApprovalRequest> DiscardLocked(const std::string& request_id) REQUIRES(shared_->mu);
  template <typename Match>
  void CancelMatching(Match match);
  void Report(const ApprovalRequest& request, const std::string& decision) const;

  // Constant after construction.
  const Clock clock_;
  const IdSource ids_;
  const DecisionCallback on_decision_;
  // Shared with the context callbacks of waiters, which may outlive a wait.
  const std::shared_ptr<Shared> shared_;
};

}  // namespace tiderun::remote
