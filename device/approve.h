// Approvals on a device: an agent in a session asks before running a tool,
// the host sends the request to the device controlling that session, and the
// person's decision goes back signed with the device's own Ed25519 key so the
// host knows which device answered and that nothing changed on the way.
//
// Plain functions over a DeviceClient; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/client.h"
#include "device/config.h"

namespace tiderun::device {

struct ApprovalRequest {
  std::string request_id;
  std::string session_id;
  std::string nonce;
  std::string agent;
  std::string tool_name;
  std::string summary;
  int64_t expires_at_ms = 0;
};

// The decisions a device may send.
bool IsApprovalDecision(std::string_view decision);  // allow, deny, allow-always, local

// Reads the payload of an "approval.request" event (or a pending request).
[[nodiscard]] Result<ApprovalRequest> ParseApprovalRequest(const Json& payload);

// The request waiting for this device, if any ("approval.pending").
[[nodiscard]] Result<std::optional<ApprovalRequest>> PendingApproval(DeviceClient& client);

// Waits for the next "approval.request" event. Other messages are dropped;
// fails with kTimedOut when none comes in time.
[[nodiscard]] Result<ApprovalRequest> NextApproval(DeviceClient& client, std::chrono::milliseconds timeout);

// The standard base64 signature of `decision` on `request` with the device's
// stored key.
[[nodiscard]] Result<std::string> SignApproval(const Config& config, const ApprovalRequest& request,
                                               const std::string& decision);

// The answer a read of keys gives a prompt: its first answer key ('a', 'd',
// 'A', 'l', or 'u' for undecided), '\x1b' for a lone Escape ending the read
// (also undecided), or 0 for none. Escape sequences (arrows, function keys,
// Alt with a key) are no answer and neither is any byte inside them, but
// keys after them in the same read still count.
char PromptKey(std::string_view keys);

// Signs and sends the decision ("approval.respond"). A host refusal
// (approval_expired, not_controller, ...) fails with its Refusal.
[[nodiscard]] Status RespondToApproval(DeviceClient& client, const Config& config,
                                       const ApprovalRequest& request, const std::string& decision);

}  // namespace tiderun::device
