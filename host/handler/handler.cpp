/*
 * Turns one device request into one response. HandleRemote checks the envelope, finds the type in
 * kRoutes, checks the permission that row asks for and calls its function, which works on the
 * session service and converts the outcome with Answer or MapError. Terminal bytes pass an
 * encryption step on the way: input is opened before the service sees it, snapshots are sealed
 * after. Scroll frames leave this call-and-answer path, as they run on threads kept in tasks_ and
 * joined by ReapLocked, WaitForTasks or Close. The set devices_ remembers whom to disconnect when
 * the relay connection goes.
 */
#include "host/handler/handler.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "host/handler/params.h"
#include "host/remote/approvals.h"
#include "host/remote/lease.h"
#include "host/remote/sealing.h"
#include "host/stream/native.h"
#include "base/codec.h"
#include "proto/e2ee.h"

namespace tiderun::handler {

using proto::Request;
using proto::Response;

// Bundles what a route function needs, so that all of them share one signature and fit in kRoutes.
// Everything here points to something HandleRemote holds for one call only; work that goes on
// after the answer must copy what it uses, as StartScrollFramesForCall does.
struct Handler::Call {
  Handler* handler;
  Operations& service;
  const Context& ctx;
  const Request& request;
  const proto::Publisher& publisher;
};

namespace {

constexpr char kViewer[] = "viewer";
constexpr char kController[] = "controller";

constexpr char kInvalidParams[] = "invalid_params";
constexpr char kSessionIdRequired[] = "sessionId is required";
constexpr char kLeaseRequired[] = "sessionId and leaseId are required";
constexpr char kScrollRequired[] = "sessionId, leaseId and direction are required";

Response Ok(const Request& request, Json result) {
  Response r;
  r.schema_version = proto::kSchemaVersion;
  r.type = request.type + ".result";
  r.request_id = request.request_id;
  r.result = std::move(result);
  return r;
}

Response OkTrue(const Request& request) { return Ok(request, Json{{"ok", true}}); }

Response Refuse(const Request& request, std::string code, std::string message) {
  return proto::ErrorResponse(request.request_id, std::move(code), std::move(message));
}

// The remote codes of the errors that have codes of their own, by kind; every
// other error is operation_failed.
struct KindCode {
  const ErrorKind* kind;
  const char* code;
};
// Kinds are compared by address, so an error's text plays no part. The last two lease kinds share
// a code, and only the message tells them apart. A new kind needs a row here, or devices see it as
// operation_failed.
constexpr KindCode kErrorCodes[] = {
    {&stream::kNativeRecoveryRequiredKind, "native_resubscribe_required"},
    {&model::kVersionConflictKind, "version_conflict"},
    {&remote::kLeaseConflictKind, "lease_conflict"},
    {&remote::kApprovalNotFoundKind, "approval_not_found"},
    {&remote::kApprovalExpiredKind, "approval_expired"},
    {&remote::kApprovalConsumedKind, "approval_consumed"},
    {&remote::kApprovalSignatureInvalidKind, "approval_signature_invalid"},
    {&remote::kLeaseNotHeldKind, "not_controller"},
    {&remote::kApprovalDecisionInvalidKind, kInvalidParams},
    {&remote::kLeaseInvalidKind, "lease_invalid"},
    {&remote::kLeaseNotOwnedKind, "lease_invalid"},
};

// The remote code of an operation's error; the message is always its text.
Response MapError(const Request& request, const Error& err) {
  const char* code = "operation_failed";
  // The scan does not stop at a hit, which gives the same answer as stopping would as long as each
  // kind is listed once.
  for (const KindCode& entry : kErrorCodes) {
    if (err.kind() == entry.kind) code = entry.code;
  }
  Response r = Refuse(request, code, err.text());
  // A version conflict comes with the stored record it carries.
  if (auto current = model::ConflictCurrent(err)) {
    model::RenameResult stored;
    // The record has the shape a successful rename returns, so a client can read both the same
    // way.
    stored.Session = *current;
    r.result = model::ToJson(stored);
  }
  return r;
}

// Naming T at the call fixes the type of encode, and with it which ToJson overload is taken. An
// error returns first, so encode is only called with a value.
template <typename T>
Response Answer(const Request& request, const Result<T>& result, Json (*encode)(const T&)) {
  if (!result) return MapError(request, result.error());
  return Ok(request, encode(*result));
}

Response Answer(const Request& request, const Status& status) {
  if (!status) return MapError(request, status.error());
  return OkTrue(request);
}

// Snapshot bytes as the device reads them: sealed when it has a terminal key.
Result<std::string> SealForDevice(const std::optional<std::string>& key, std::string_view label,
                                  const std::string& session_id, uint64_t sequence,
                                  const std::string& bytes) {
  // Without a key the bytes go out unchanged, and the callers then send an empty "enc".
  if (!key) return bytes;
  // Label, session id and sequence are bound to the sealed bytes, so the device has to open them
  // with the same three values. A snapshot sealed for one session does not open for another.
  return e2ee::Seal(*key, bytes, e2ee::AssociatedData(label, session_id, sequence));
}

bool IsHex32(const std::string& text) {
  // Exactly 32 characters, in either letter case. The lambda takes unsigned char because isxdigit
  // is undefined for negative values, which a plain char can have for bytes above 127.
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// ---------------------------------------------------------------------------
// Sessions

Response SessionCreate(Handler::Call& c) {
  return Answer<model::CreateSessionResult>(c.request, c.service.CreateRemote(c.ctx),
                                            model::ToJson);
}

Response SessionStop(Handler::Call& c) {
  std::string session_id;
  bool confirmed = false;
  auto decoded =
      DecodeParams(c.request.params, {{"sessionId", &session_id}, {"confirmed", &confirmed}});
  // Every failure gives the same refusal, also a missing session id or a "confirmed" of the wrong
  // type such as "yes". Nothing is stopped unless the request is well formed and confirmed is
  // true, which is why the call below can pass a literal true.
  if (!decoded || session_id.empty() || !confirmed) {
    return Refuse(c.request, "confirmation_required", "explicit confirmation is required");
  }
  return Answer<model::StopResult>(c.request, c.service.Stop(c.ctx, session_id, true),
                                   model::ToJson);
}

Response SessionRename(Handler::Call& c) {
  std::string session_id, display_name;
  uint64_t expected_version = 0;
  auto decoded = DecodeParams(c.request.params, {{"sessionId", &session_id},
                                                 {"displayName", &display_name},
                                                 {"expectedVersion", &expected_version}});
  // A missing or null expectedVersion stays 0 and is passed on as 0; a negative one fails the
  // decoding into an unsigned number and gets this same message.
  if (!decoded || session_id.empty() || display_name.empty()) {
    return Refuse(c.request, kInvalidParams, "sessionId and displayName are required");
  }
  return Answer<model::RenameResult>(
      c.request, c.service.Rename(c.ctx, session_id, display_name, expected_version),
      model::ToJson);
}

Response SessionsList(Handler::Call& c) {
  auto sessions = c.service.RemoteSessions(c.ctx);
  if (!sessions) return MapError(c.request, sessions.error());
  Json result;
  try {
    result = model::ToJson(*sessions);
  } catch (const std::exception&) {
    return Refuse(c.request, "internal_error", "could not encode session list");
  }
  return Ok(c.request, std::move(result));
}

// ---------------------------------------------------------------------------
// Terminal streaming

Response TerminalSubscribe(Handler::Call& c) {
  std::string session_id, transport, nonce, replaces;
  int columns = 0, rows = 0;
  auto decoded = DecodeParams(c.request.params, {{"sessionId", &session_id},
                                                 {"columns", &columns},
                                                 {"rows", &rows},
                                                 {"transport", &transport},
                                                 {"nativeNonce", &nonce},
                                                 {"replacesSubscriptionId", &replaces}});
  if (!decoded || session_id.empty()) {
    return Refuse(c.request, kInvalidParams, kSessionIdRequired);
  }
  // An empty transport is allowed and passed on as empty. The comparison is exact, so another
  // spelling such as "RAW-V1" is refused.
  if (!transport.empty() && transport != stream::kTransportRaw &&
      transport != stream::kTransportNative) {
    return Refuse(c.request, kInvalidParams, "unsupported terminal transport");
  }
  if (transport == stream::kTransportNative && !IsHex32(nonce)) {
    return Refuse(c.request, kInvalidParams, "nativeNonce must be 32 hexadecimal characters");
  }
  const std::string& device = c.request.device_id;
  auto sub = c.service.TerminalSubscribeReplacing(c.ctx, session_id, device, c.publisher, columns,
                                                  rows, transport, nonce, replaces);
  if (!sub) return MapError(c.request, sub.error());
  // Asked for once and used twice, to seal the snapshot and to fill "enc", so that the two agree.
  auto key = c.service.TerminalEncryptionKey(device);
  auto snapshot =
      SealForDevice(key, remote::kSubscribeResultLabel, session_id, sub->Sequence, sub->Snapshot);
  if (!snapshot) {
    // The phone never learns of this subscription; it must not stay behind.
    c.service.UnsubscribeTerminal(device, sub->SubscriptionID);
    return MapError(c.request, snapshot.error());
  }
  Json result = Json::object();
  result["subscriptionId"] = sub->SubscriptionID;
  result["snapshot"] = Base64Encode(*snapshot);
  result["enc"] = key ? e2ee::kVersion : "";
  // The device needs this number to open the snapshot, so it must be the one SealForDevice was
  // given.
  result["sequence"] = sub->Sequence;
  result["columns"] = sub->Columns;
  result["rows"] = sub->Rows;
  result["alternate"] = sub->Alternate;
  result["transport"] = sub->Transport;
  result["canReplace"] = sub->CanReplace;
  return Ok(c.request, std::move(result));
}

Response TerminalUnsubscribe(Handler::Call& c) {
  std::string subscription_id;
  auto decoded = DecodeParams(c.request.params, {{"subscriptionId", &subscription_id}});
  if (!decoded || subscription_id.empty()) {
    return Refuse(c.request, kInvalidParams, "subscriptionId is required");
  }
  // The service reports nothing back, so the answer is ok even if it knew of no such subscription.
  c.service.UnsubscribeTerminal(c.request.device_id, subscription_id);
  return OkTrue(c.request);
}

Response TerminalSnapshot(Handler::Call& c) {
  std::string session_id;
  auto decoded = DecodeParams(c.request.params, {{"sessionId", &session_id}});
  if (!decoded || session_id.empty()) {
    return Refuse(c.request, kInvalidParams, kSessionIdRequired);
  }
  const std::string& device = c.request.device_id;
  auto snap = c.service.TerminalSnapshotForDevice(c.ctx, session_id, device);
  if (!snap) return MapError(c.request, snap.error());
  auto key = c.service.TerminalEncryptionKey(device);
  // Sealed under a label of its own, so these bytes cannot pass for a subscription's first
  // snapshot. No subscription was made, so a failure leaves nothing to undo.
  auto sealed =
      SealForDevice(key, remote::kSnapshotResultLabel, session_id, snap->sequence, snap->payload);
  if (!sealed) return MapError(c.request, sealed.error());
  Json result = Json::object();
  result["snapshot"] = Base64Encode(*sealed);
  result["enc"] = key ? e2ee::kVersion : "";
  result["sequence"] = snap->sequence;
  return Ok(c.request, std::move(result));
}

// ---------------------------------------------------------------------------
// Acting on the terminal

struct LeaseParams {
  // One set of fields for input, key, resize, renew and release. DecodeLease accepts all seven
  // names for each of them, so a "columns" in a renewal is read and ignored, not refused as
  // unknown.
  std::string session_id, lease_id, data, key, enc;
  int columns = 0, rows = 0;
};

// The lease parameters, or the refusal to send. "terminal.key" also needs
// the key.
std::optional<Response> DecodeLease(const Request& request, LeaseParams& p,
                                    bool needs_key = false) {
  auto decoded = DecodeParams(request.params, {{"sessionId", &p.session_id},
                                               {"leaseId", &p.lease_id},
                                               {"data", Bytes{&p.data}},
                                               {"key", &p.key},
                                               {"columns", &p.columns},
                                               {"rows", &p.rows},
                                               {"enc", &p.enc}});
  if (!decoded) return Refuse(request, kInvalidParams, decoded.error().text());
  // Comes before the general check so that "terminal.key" names all three fields even when only an
  // id is missing.
  if (needs_key && (p.session_id.empty() || p.lease_id.empty() || p.key.empty())) {
    return Refuse(request, kInvalidParams, "sessionId, leaseId, and key are required");
  }
  if (p.session_id.empty() || p.lease_id.empty()) {
    return Refuse(request, kInvalidParams, kLeaseRequired);
  }
  return std::nullopt;
}

Response TerminalInput(Handler::Call& c) {
  LeaseParams p;
  if (auto refused = DecodeLease(c.request, p)) return *refused;
  const std::string& device = c.request.device_id;
  auto key = c.service.TerminalEncryptionKey(device);
  std::string plain;
  // Two things decide: the enc the device names and whether it has a key. With "v1" and a key the
  // data is opened; with any other enc and no key it is taken as plain; the two mixed cases are
  // refused. These refusals share one message with a failed opening, so the answer does not tell
  // which of them happened. Input is bound to sequence 0.
  if (p.enc == e2ee::kVersion) {
    if (!key) return Refuse(c.request, kInvalidParams, remote::kCouldNotOpenInput);
    auto opened =
        e2ee::Open(*key, p.data, e2ee::AssociatedData(remote::kInputLabel, p.session_id, 0));
    if (!opened) return Refuse(c.request, kInvalidParams, remote::kCouldNotOpenInput);
    plain = std::move(*opened);
  } else {
    // A device with a key must seal what it types.
    if (key) return Refuse(c.request, kInvalidParams, remote::kCouldNotOpenInput);
    plain = std::move(p.data);
  }
  // Measured on the opened bytes, so what sealing adds does not count: 32768 bytes pass and 32769
  // are refused.
  if (plain.size() > kMaxInput) return Refuse(c.request, kInvalidParams, "input exceeds size limit");
  return Answer(c.request,
                c.service.TerminalInput(c.ctx, p.session_id, device, p.lease_id, plain));
}

Response TerminalKey(Handler::Call& c) {
  LeaseParams p;
  if (auto refused = DecodeLease(c.request, p, /*needs_key=*/true)) return *refused;
  return Answer(c.request, c.service.TerminalKey(c.ctx, p.session_id, c.request.device_id,
                                                 p.lease_id, p.key));
}

Response TerminalResize(Handler::Call& c) {
  LeaseParams p;
  if (auto refused = DecodeLease(c.request, p)) return *refused;
  return Answer(c.request, c.service.TerminalResize(c.ctx, p.session_id, c.request.device_id,
                                                    p.lease_id, p.columns, p.rows));
}

bool ValidDirection(const std::string& d) { return d == "up" || d == "down"; }

Response TerminalScroll(Handler::Call& c) {
  std::string session_id, lease_id, direction, client_request_id;
  int lines = 0;
  auto decoded = DecodeParams(c.request.params, {{"sessionId", &session_id},
                                                 {"leaseId", &lease_id},
                                                 {"direction", &direction},
                                                 {"lines", &lines},
                                                 {"clientRequestId", &client_request_id}});
  if (!decoded) return Refuse(c.request, kInvalidParams, decoded.error().text());
  if (session_id.empty() || lease_id.empty() || !ValidDirection(direction)) {
    return Refuse(c.request, kInvalidParams, kScrollRequired);
  }
  const std::string& device = c.request.device_id;
  // Times the service call alone, on a clock that does not jump when the system time is set. The
  // figure goes to the log as handlerUs and is not in the answer.
  auto started = std::chrono::steady_clock::now();
  auto stats = c.service.TerminalScroll(c.ctx, session_id, device, lease_id, direction, lines);
  auto handler_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  if (!stats) return MapError(c.request, stats.error());
  // The log shows the lines asked for, while the answer below takes its lines from the service's
  // statistics.
  Logf("terminal scroll req=%s client=%s session=%s device=%s direction=%s lines=%d mode=%s "
       "cached=%s calls=%d probeUs=%lld sendUs=%lld totalUs=%lld handlerUs=%lld",
       c.request.request_id.c_str(), client_request_id.c_str(), session_id.c_str(),
       device.c_str(), direction.c_str(), lines, stats->Mode.c_str(),
       stats->ProbeCached ? "true" : "false", stats->Calls,
       static_cast<long long>(stats->ProbeUS), static_cast<long long>(stats->SendUS),
       static_cast<long long>(stats->TotalUS), static_cast<long long>(handler_us));
  Json result = Json::object();
  result["ok"] = true;
  result["requestId"] = c.request.request_id;
  result["clientRequestId"] = client_request_id;
  result["mode"] = stats->Mode;
  result["lines"] = stats->Lines;
  result["calls"] = stats->Calls;
  result["probeCached"] = stats->ProbeCached;
  result["probeUs"] = stats->ProbeUS;
  result["sendUs"] = stats->SendUS;
  result["totalUs"] = stats->TotalUS;
  return Ok(c.request, std::move(result));
}

Response TerminalScrollFrames(Handler::Call& c) {
  std::string session_id, lease_id, direction;
  int lines = 0, duration_ms = 0;
  auto decoded = DecodeParams(c.request.params, {{"sessionId", &session_id},
                                                 {"leaseId", &lease_id},
                                                 {"direction", &direction},
                                                 {"lines", &lines},
                                                 {"durationMs", &duration_ms}});
  if (!decoded) return Refuse(c.request, kInvalidParams, decoded.error().text());
  if (session_id.empty() || lease_id.empty() || !ValidDirection(direction)) {
    return Refuse(c.request, kInvalidParams, kScrollRequired);
  }
  // The answer says only that the task was started. Errors of the stream itself come up later on
  // the task's thread and do not reach this response.
  if (!c.handler->StartScrollFramesForCall(session_id, c.request.device_id, lease_id, direction,
                                           lines, duration_ms, c.publisher)) {
    return Refuse(c.request, "operation_failed", "remote request handler is closed");
  }
  return OkTrue(c.request);
}

// ---------------------------------------------------------------------------
// Control and approvals

Json EncodeGrant(const remote::Grant& g) {
  return Json{{"leaseId", g.leaseId}, {"expiresAtMs", g.expiresAtMs}};
}

Response ControlAcquire(Handler::Call& c) {
  std::string session_id;
  bool takeover = false;
  auto decoded =
      DecodeParams(c.request.params, {{"sessionId", &session_id}, {"takeover", &takeover}});
  if (!decoded || session_id.empty()) {
    return Refuse(c.request, kInvalidParams, kSessionIdRequired);
  }
  return Answer<remote::Grant>(
      c.request, c.service.AcquireControl(session_id, c.request.device_id, takeover),
      EncodeGrant);
}

Response ControlRenew(Handler::Call& c) {
  LeaseParams p;
  if (auto refused = DecodeLease(c.request, p)) return *refused;
  return Answer<remote::Grant>(
      c.request, c.service.RenewControl(p.session_id, c.request.device_id, p.lease_id),
      EncodeGrant);
}

Response ControlRelease(Handler::Call& c) {
  LeaseParams p;
  if (auto refused = DecodeLease(c.request, p)) return *refused;
  return Answer(c.request,
                c.service.ReleaseControl(p.session_id, c.request.device_id, p.lease_id));
}

Response ApprovalPending(Handler::Call& c) {
  auto pending = c.service.PendingApproval(c.request.device_id);
  return Ok(c.request, Json{{"pending", pending ? *pending : Json(nullptr)}});
}

Response ApprovalRespond(Handler::Call& c) {
  std::string request_id, decision, signature;
  auto decoded = DecodeParams(c.request.params, {{"requestId", &request_id},
                                                 {"decision", &decision},
                                                 {"signature", &signature}});
  if (!decoded || request_id.empty() || decision.empty() || signature.empty()) {
    return Refuse(c.request, kInvalidParams, "requestId, decision and signature are required");
  }
  // The signature travels as base64 and is passed on as raw bytes. The wording of the decision is
  // left to the service, whose kApprovalDecisionInvalidKind error comes back as invalid_params
  // through kErrorCodes.
  auto raw = Base64Decode(signature);
  if (!raw) return Refuse(c.request, kInvalidParams, "signature must be base64");
  auto answered =
      c.service.ApprovalRespond(c.ctx, c.request.device_id, request_id, decision, *raw);
  if (!answered) return MapError(c.request, answered.error());
  return Ok(c.request, Json{{"requestId", request_id}});
}

Response DeviceDisconnected(Handler::Call& c) {
  // HandleRemote has already taken the device out of devices_, so a later ConnectionLost does not
  // disconnect it a second time.
  c.service.DisconnectRemoteDevice(c.request.device_id);
  return OkTrue(c.request);
}

// ---------------------------------------------------------------------------
// The type table

enum class Needs { kNothing, kViewer, kController };

struct Route {
  const char* type;
  Needs needs;
  const char* denied;  // the "not_authorized" message
  Response (*call)(Handler::Call&);
};

// A new request type takes a function and a row here. The first row with an equal type wins, so a
// type must appear once. The empty message of "device.disconnected" is never sent, since kNothing
// permits every request.
constexpr Route kRoutes[] = {
    {"session.create", Needs::kController, "session create requires controller permission",
     SessionCreate},
    {"session.stop", Needs::kController, "session stop requires controller permission",
     SessionStop},
    {"session.rename", Needs::kController, "session rename requires controller permission",
     SessionRename},
    {"sessions.list", Needs::kViewer, "session list requires viewer permission", SessionsList},
    {"terminal.subscribe", Needs::kViewer, "terminal subscribe requires viewer permission",
     TerminalSubscribe},
    {"terminal.unsubscribe", Needs::kViewer, "terminal unsubscribe requires viewer permission",
     TerminalUnsubscribe},
    {"terminal.snapshot.request", Needs::kViewer, "terminal snapshot requires viewer permission",
     TerminalSnapshot},
    {"terminal.input", Needs::kController, "terminal input requires controller permission",
     TerminalInput},
    {"terminal.key", Needs::kController, "terminal key requires controller permission",
     TerminalKey},
    {"terminal.resize", Needs::kController, "terminal resize requires controller permission",
     TerminalResize},
    {"terminal.scroll", Needs::kController, "terminal scroll requires controller permission",
     TerminalScroll},
    {"terminal.scroll.frames", Needs::kController,
     "terminal scroll requires controller permission", TerminalScrollFrames},
    {"control.acquire", Needs::kController, "control requires controller permission",
     ControlAcquire},
    {"control.renew", Needs::kController, "control requires controller permission",
     ControlRenew},
    {"control.release", Needs::kController, "control requires controller permission",
     ControlRelease},
    {"approval.pending", Needs::kController, "approval requires controller permission",
     ApprovalPending},
    {"approval.respond", Needs::kController, "approval requires controller permission",
     ApprovalRespond},
    {"device.disconnected", Needs::kNothing, "", DeviceDisconnected},
};

bool Permitted(const Request& request, Needs needs) {
  auto has = [&](const char* p) {
    return std::find(request.permissions.begin(), request.permissions.end(), p) !=
           request.permissions.end();
  };
  switch (needs) {
    case Needs::kNothing:
      return true;
    case Needs::kViewer:
      // A controller may also read, so a device need not be listed as a viewer too.
      return has(kViewer) || has(kController);
    case Needs::kController:
      return has(kController);
  }
  return false;
}

}  // namespace

Handler::Handler(std::string host_id, std::shared_ptr<Operations> service)
    : host_id_(std::move(host_id)),
      service_(std::move(service)),
      tasks_ctx_(Context::Background().WithCancel()) {}

// Destroying a std::thread that can still be joined ends the program, so the tasks must be joined
// before tasks_ goes.
Handler::~Handler() { Close(); }

void Handler::ConnectionLost() {
  std::set<std::string> devices;
  {
    MutexLock lock(devices_mu_);
    // Taking the whole set out under the lock empties it for the next connection and lets the
    // service calls below run without the lock, so they do not hold up HandleRemote.
    devices.swap(devices_);
  }
  for (const auto& id : devices) service_->DisconnectRemoteDevice(id);
}

Response Handler::HandleRemote(const Context& ctx, const Request& request,
                               const proto::Publisher& publisher) {
  if (request.schema_version != proto::kSchemaVersion || request.request_id.empty()) {
    return Refuse(request, "invalid_request", "invalid remote request");
  }
  if (request.host_id != host_id_) {
    return Refuse(request, "host_mismatch", "request was routed to the wrong host");
  }
  if (request.device_id.empty()) {
    return Refuse(request, "invalid_request", "device identity is missing");
  }
  // Runs before the type and the permission are checked, so a device whose request is then refused
  // is recorded too and is disconnected by ConnectionLost. Each lock ends with its branch, before
  // the service is called.
  if (request.type != "device.disconnected") {
    MutexLock lock(devices_mu_);
    devices_.insert(request.device_id);
  } else {
    MutexLock lock(devices_mu_);
    devices_.erase(request.device_id);
  }
  for (const Route& route : kRoutes) {
    if (request.type != route.type) continue;
    if (!Permitted(request, route.needs)) return Refuse(request, "not_authorized", route.denied);
    Call call{this, *service_, ctx, request, publisher};
    try {
      return route.call(call);
    } catch (const std::exception&) {
      // Only building the result object can throw.
      return Refuse(request, "internal_error", "could not encode response");
    }
  }
  return Refuse(request, "not_supported", "remote method is not supported");
}

bool Handler::StartScrollFramesForCall(const std::string& session_id,
                                       const std::string& device_id,
                                       const std::string& lease_id,
                                       const std::string& direction, int lines, int duration_ms,
                                       const proto::Publisher& publisher) {
  // Held from the check of closed_ until the task is in the list. Close sets closed_ under the
  // same mutex, so a start either sees it and fails, or has its task in the list before Close
  // collects them.
  MutexLock lock(tasks_mu_);
  if (closed_) return false;
  ReapLocked();
  // The task outlives the request and the relay connection; only its own
  // limit and Close end it early. A negative duration counts as none.
  auto limit = std::chrono::milliseconds(std::max(duration_ms, 0)) + kScrollFramesGrace;
  // With duration_ms 500 the limit is 3500 ms; with -20 it is the 3000 ms of grace alone.
  Context ctx = tasks_ctx_.WithTimeout(limit);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread gets copies of the values it uses, as the caller's strings and publisher may be
  // gone before it ends; the shared pointer keeps the service alive.
  tasks_.push_back(Task{
      std::thread([service = service_, ctx, done, session_id, device_id, lease_id, direction,
                   lines, duration_ms, publisher] {
        // The stream's error is dropped: the phone already has its answer.
        (void)service->StreamScrollFrames(ctx, session_id, device_id, lease_id, direction,
                                          lines, std::chrono::milliseconds(duration_ms),
                                          publisher);
        // Must stay the thread's last step: ReapLocked joins under tasks_mu_ once it sees true,
        // and counts on that join being short.
        done->store(true);
      }),
      done});
  return true;
}

void Handler::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // The entry may be erased only after the join, for the same reason as in the destructor.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Handler::WaitForTasks() {
  std::list<Task> tasks;
  {
    MutexLock lock(tasks_mu_);
    // Each caller joins just the threads it took out, so two callers never join the same one, and
    // tasks_mu_ is free while the joins wait. A task started after the swap is not waited for.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void Handler::Close() {
  {
    MutexLock lock(tasks_mu_);
    // The order matters: first no new task can start, then the running ones are told to stop, then
    // they are joined. Without the cancellation the joins could take as long as the tasks' own
    // limits. A second call finds the list empty.
    closed_ = true;
  }
  tasks_ctx_.Cancel();
  WaitForTasks();
}

}  // namespace tiderun::handler
