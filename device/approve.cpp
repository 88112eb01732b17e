/*
 * Carries an approval from the host's JSON to a signed answer. ParseApprovalRequest validates both
 * a polled request and one that arrives as an event, and RespondToApproval signs fields of that
 * parsed request before sending them. PromptKey stands apart: it picks an answer key out of raw
 * terminal input.
 */
#include "device/approve.h"

#include "base/codec.h"
#include "proto/ed25519.h"

namespace tiderun::device {

// The match is exact, so "Allow" is refused.
bool IsApprovalDecision(std::string_view decision) {
  return decision == "allow" || decision == "deny" || decision == "allow-always" || decision == "local";
}

Result<ApprovalRequest> ParseApprovalRequest(const Json& payload) {
  if (!payload.is_object()) return Fail("approval request is not an object");
  ApprovalRequest r;
  // A value of the wrong type is treated like a missing one: an error for a required field, an
  // empty string for an optional one.
  auto text = [&](const char* key, std::string& out, bool required) -> bool {
    const Json* v = FindMember(payload, key);
    if (v == nullptr || !v->is_string()) return !required;
    out = v->get<std::string>();
    return true;
  };
  if (!text("requestId", r.request_id, true) || !text("nonce", r.nonce, true)) {
    return Fail("approval request without requestId or nonce");
  }
  (void)text("sessionId", r.session_id, false);
  (void)text("agent", r.agent, false);
  (void)text("toolName", r.tool_name, false);
  (void)text("summary", r.summary, false);
  const Json* expires = FindMember(payload, "expiresAtMs");
  // The expiry is part of the signed message, so a quoted number such as "1" is refused instead of
  // converted.
  if (expires == nullptr || !expires->is_number_integer()) return Fail("approval request without expiresAtMs");
  r.expires_at_ms = expires->get<int64_t>();
  return r;
}

Result<std::optional<ApprovalRequest>> PendingApproval(DeviceClient& client) {
  auto reply = client.Call("approval.pending");
  if (!reply) return Fail(reply.error());
  const Json* pending = FindMember(*reply, "pending");
  // Nothing waiting is a success with an empty optional, distinct from a failed call.
  if (pending == nullptr || pending->is_null()) return std::optional<ApprovalRequest>();
  auto request = ParseApprovalRequest(*pending);
  if (!request) return Fail(request.error());
  return std::optional<ApprovalRequest>(std::move(*request));
}

Result<ApprovalRequest> NextApproval(DeviceClient& client, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped messages do not extend the wait.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kTimedOut);
    auto message = client.Next(left);
    if (!message) return Fail(message.error());
    const Json* type = FindMember(*message, "type");
    if (type == nullptr || *type != "approval.request") continue;
    const Json* payload = FindMember(*message, "payload");
    if (payload == nullptr) continue;
    // A malformed request fails the call; it is not skipped like other messages.
    return ParseApprovalRequest(*payload);
  }
}

Result<std::string> SignApproval(const Config& config, const ApprovalRequest& request,
                                 const std::string& decision) {
  auto seed = Base64Decode(config.private_key);
  if (!seed) return Fail(seed.error().Wrap("read the device key"));
  // The decision, expiry and device id are signed along with the request id and nonce, so changing
  // one of them invalidates the signature.
  auto signature = e2ee::Ed25519Sign(*seed, e2ee::ApprovalMessage(request.request_id, request.nonce, decision,
                                                                   request.expires_at_ms, config.device_id));
  if (!signature) return Fail(signature.error());
  return Base64Encode(*signature);
}

char PromptKey(std::string_view keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    char key = keys[i];
    if (key == 'a' || key == 'd' || key == 'A' || key == 'l' || key == 'u') return key;
    if (key != '\x1b') continue;
    // A terminal sends a whole escape sequence in one write, so an Escape
    // that ends the read was pressed on its own.
    if (i + 1 == keys.size()) return key;
    if (keys[i + 1] == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      i += 2;
      // In "\x1b[Ad" the index moves to 'A', which is outside this range and so ends the sequence;
      // the outer loop then steps on to 'd' and returns it.
      while (i < keys.size() && static_cast<unsigned char>(keys[i]) >= 0x20 &&
             static_cast<unsigned char>(keys[i]) <= 0x3f) {
        ++i;
      }
    } else if (keys[i + 1] == 'O') {
      i += 2;  // SS3 and its one key (F1 to F4, keypad arrows)
    } else {
      ++i;  // Alt with a key
    }
  }
  return 0;
}

Status RespondToApproval(DeviceClient& client, const Config& config, const ApprovalRequest& request,
                         const std::string& decision) {
  // Checked before signing, so no signature is made for an unknown decision.
  if (!IsApprovalDecision(decision)) return Fail("unknown decision " + decision);
  auto signature = SignApproval(config, request, decision);
  if (!signature) return Fail(signature.error());
  auto reply = client.Call("approval.respond", Json{{"requestId", request.request_id},
                                                    {"decision", decision},
                                                    {"signature", *signature}});
  if (!reply) return Fail(reply.error());
  return {};
}

}  // namespace tiderun::device
