/*
 * Puts an agent's permission question to the phone that controls a session and returns the phone's
 * answer. ApprovalAwait serves the agent: it decodes the hook payload, finds the session, lets
 * Route choose the phone, registers a request with the manager, publishes it and blocks until
 * there is an outcome. ApprovalRespond serves the phone: it fetches the device's public key
 * through the relay and hands the signed decision to the same manager. The request ID ties the two
 * calls together.
 */
#include "host/session/approvals.h"

#include <chrono>

#include "host/agents/reports.h"
#include "base/log.h"
#include "base/strings.h"
#include "host/remote/pairing.h"
#include "base/codec.h"
#include "proto/ed25519.h"

namespace tiderun::session {
namespace {

constexpr char kRelayNotConfigured[] = "relay is not configured";

Error NotController() { return Error(remote::kNotController, remote::kLeaseNotHeldKind); }

api::ApprovalOutcome Deny(Error error) { return {remote::kDecisionDeny, std::move(error)}; }

struct HookPayload {
  std::string hook_event_name;
  std::string tool_name;
  std::optional<Json> tool_input;  // none when absent
};

Result<HookPayload> DecodeHookPayload(std::string_view raw) {
  std::string text;
  // Base64 tools may wrap long output, so line breaks are taken out before decoding.
  for (char c : raw) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return FailWrap("decode approval payload", bytes.error());
  // Agents pass tool input through as they got it, which need not be UTF-8.
  auto parsed = ParseJson(ToValidUTF8(*bytes));
  if (!parsed) return FailWrap("parse approval payload", parsed.error());
  HookPayload payload;
  JsonReader reader(*parsed);
  reader.String("hook_event_name", payload.hook_event_name).String("tool_name", payload.tool_name);
  // Copied into the payload, because the parsed document ends with this function.
  if (const Json* input = reader.Raw("tool_input")) payload.tool_input = *input;
  // The reader gathers errors from the fields read above, so one check at the end covers them.
  if (!reader.ok()) return FailWrap("parse approval payload", reader.status().error());
  return payload;
}

}  // namespace

void LogApprovalDecision(const std::string& request_id, const std::string& session_id,
                         const std::string& device_id, const std::string& tool_name,
                         const std::string& decision) {
  Logf("approval decision request=%s session=%s device=%s tool=%s decision=%s",
       request_id.c_str(), session_id.c_str(), device_id.c_str(), tool_name.c_str(),
       decision.c_str());
}

// Picks the session to file the request under and the device to ask. The session returned can
// differ from the one passed in, so callers must go on with the returned one.
Result<std::pair<model::TerminalSession, std::string>> Approvals::Route(
    const model::TerminalSession& session) {
  if (auto holder = options_.leases->Holder(session.SessionID)) {
    return std::pair{session, *holder};
  }
  // The agent's own session is not controlled: when exactly one running
  // session is, its phone is the one the owner is using.
  std::optional<std::pair<model::TerminalSession, std::string>> only;
  // `only` holds the last controlled session seen, so it means something just when the count is 1.
  // With none there is no phone to ask, and with two it would be a guess which one the owner has
  // in hand; both fail.
  int controlled = 0;
  for (const auto& s : options_.store->List()) {
    if (s.LifecycleState == model::kLifecycleEnded) continue;
    if (auto holder = options_.leases->Holder(s.SessionID)) {
      ++controlled;
      only = std::pair{s, *holder};
    }
  }
  if (controlled != 1) return Fail(NotController());
  return *only;
}

api::ApprovalOutcome Approvals::ApprovalAwait(const Context& ctx,
                                              const api::ApprovalRequest& in) {
  if (in.tmux_session.empty() || !options_.manager || !options_.publisher) {
    return Deny(Error(remote::kApprovalNotFound, remote::kApprovalNotFoundKind));
  }
  auto payload = DecodeHookPayload(in.raw);
  if (!payload) return Deny(payload.error());
  if (payload->hook_event_name != "PermissionRequest") {
    return Deny(Error(remote::kApprovalDecisionInvalid, remote::kApprovalDecisionInvalidKind));
  }

  std::optional<model::TerminalSession> session;
  for (const auto& s : options_.store->List()) {
    if (s.TmuxSessionName == in.tmux_session) {
      session = s;
      break;
    }
  }
  if (!session) return Deny(Error(remote::kApprovalNotFound, remote::kApprovalNotFoundKind));

  auto route = Route(*session);
  // An empty decision, not a denial: no phone could be chosen, so nobody has decided, and the
  // error says why.
  if (!route) return {"", route.error()};
  // From here on the request belongs to `target`, which may not be the session the agent runs in.
  const auto& [target, device_id] = *route;

  // A null pointer tells the summary that the payload had no tool input.
  std::string summary = remote::SummarizeToolCall(
      payload->tool_input ? &*payload->tool_input : nullptr, payload->tool_name);
  std::string agent = in.agent.empty() ? "claude" : in.agent;
  auto request = options_.manager->Create(target.SessionID, device_id, agent, payload->tool_name,
                                          summary, in.timeout);
  if (!request) return Deny(request.error());

  model::Event event;
  event.type = remote::kApprovalRequestEvent;
  event.device_id = device_id;
  event.session_id = target.SessionID;
  event.payload = remote::ToJson(*request);
  // The steady clock keeps the logged duration right when the wall clock is adjusted meanwhile.
  auto started = std::chrono::steady_clock::now();
  Status published = options_.publisher(event);
  auto publish_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  if (!published) {
    // The request is already registered, so a failed publish has to withdraw it; otherwise it
    // would stay pending although no phone was told.
    options_.manager->CancelSession(target.SessionID);
    return Deny(published.error());
  }
  Logf("approval request published request=%s publishMs=%lld", request->RequestID.c_str(),
       static_cast<long long>(publish_ms));

  // Both callbacks are optional. A session that is already waiting isn't marked again.
  if (options_.agent_state && options_.mark_waiting_permission &&
      options_.agent_state(target.SessionID) != agents::kStateWaitingPermission) {
    options_.mark_waiting_permission(target);
  }

  // Blocks the agent's call until the manager has an outcome, so publishing and marking have to
  // come first.
  remote::ApprovalOutcome out = options_.manager->Wait(ctx, request->RequestID);
  return {out.decision, out.error};
}

std::optional<Json> Approvals::PendingApproval(const std::string& device_id) {
  if (!options_.manager) return std::nullopt;
  auto pending = options_.manager->PendingFor(device_id);
  if (!pending) return std::nullopt;
  return remote::ToJson(*pending);
}

Status Approvals::ApprovalRespond(const Context& ctx, const std::string& device_id,
                                  const std::string& request_id, const std::string& decision,
                                  const std::string& signature) {
  if (!options_.relay) return Fail(kRelayNotConfigured);
  if (!options_.manager) return Fail(remote::kApprovalNotFound, remote::kApprovalNotFoundKind);
  // The device list is fetched for each answer, so a device revoked since the request was made is
  // found here.
  auto devices = remote::PairingRelay(options_.relay).Devices(ctx);
  if (!devices) return Fail(devices.error());
  const remote::PairedDevice* device = nullptr;
  for (const auto& d : *devices) {
    // A revocation time of 0 means the device hasn't been revoked.
    if (d.deviceId == device_id && d.revokedAtMs == 0) {
      device = &d;
      break;
    }
  }
  // Unknown, revoked and keyless devices get the same error, so the caller can't tell them apart.
  if (device == nullptr || device->publicKey.empty()) return Fail(NotController());
  auto key = Base64Decode(device->publicKey);
  // Text that isn't base64 and a key of the wrong length both count as an invalid signature, since
  // nothing can be verified with them.
  if (!key || key->size() != e2ee::kEd25519KeySize) {
    return Fail(remote::kApprovalSignatureInvalid, remote::kApprovalSignatureInvalidKind);
  }
  // The signature isn't checked in this function; it goes to the manager together with the decoded
  // key.
  return options_.manager->Respond(request_id, device_id, decision, *key, signature);
}

void Approvals::CancelSession(const std::string& session_id) {
  if (options_.manager) options_.manager->CancelSession(session_id);
}

void Approvals::CancelDevice(const std::string& device_id) {
  if (options_.manager) options_.manager->CancelDevice(device_id);
}

}  // namespace tiderun::session
