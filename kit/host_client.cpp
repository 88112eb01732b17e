#include "kit/host_client.h"

#include <sys/random.h>

#include <cstdio>

#include "kit/decoding.h"
#include "proto/state_root.h"

namespace tiderun::kit {
namespace {

using nlohmann::json;

// A default-constructed json would be null and go out as "params":null; this goes out as {}.
json emptyParameters() { return json::object(); }

// Folds two layers of failure into one: an error from the call passes through unchanged, while a
// well-formed answer with ok false becomes a requestFailed built here, with `message` as the text
// the user sees.
HostResult<void> okOrFail(const HostResult<OperationResult>& answer, const char* message) {
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok) {
    return std::unexpected(HostClientError::requestFailed(
        HostAPIError{.code = "operation_failed", .message = message, .data = std::nullopt}));
  }
  return {};
}

}  // namespace

namespace detail {

// The answer envelope: `version` and `id` are required, `result` is read as
// the operation's record, `error` as HostAPIError whose `data` must be a
// rename result when present.
template <class T>
struct Response {
  int64_t version = 0;
  std::string id;
  // Both members are optional so that decoding accepts either kind of answer; which one counts is
  // decided in call.
  std::optional<T> result;
  std::optional<HostAPIError> error;
};

// Declared in decoding.h ahead of ObjectReader because argument-dependent lookup does not search
// detail for a kit type. A `data` of the wrong shape throws, so the whole answer ends as
// decodingFailed and the daemon's code and message are lost.
void readValue(const json& v, const std::string& path, HostAPIError& out) {
  ObjectReader r(v, path);
  r.required("code", out.code);
  r.required("message", out.message);
  r.optional("data", out.data);
}

// Found by argument-dependent lookup when decodeWith is instantiated, since Response itself lives
// in detail. Paths start empty, so a bad code inside the error object is reported at "error.code".
template <class T>
void readValue(const json& v, const std::string& path, Response<T>& out) {
  ObjectReader r(v, path);
  r.required("version", out.version);
  r.required("id", out.id);
  r.optional("result", out.result);
  r.optional("error", out.error);
}

}  // namespace detail

const std::string& HostClient::defaultSocketPath() {
  static const std::string path = [] {
    auto root = proto::ResolveStateRoot();
    if (!root) return std::string();
    return *root + "/tiderun.sock";
  }();
  return path;
}

std::string HostClient::newRequestID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each round continues at the first unfilled
  // byte.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // Sets the version and variant bits of a random UUID: a sixth index of 0xAB becomes 0x4B, and an
  // eighth of 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string HostClient::encodeRequest(const std::string& id, const std::string& method,
                                      const json& params) {
  // nlohmann::json keeps object keys sorted. Texts with broken UTF-8 are
  // written with replacement characters, so encoding never fails.
  json request = {{"version", 1}, {"id", id}, {"method", method}, {"params", params}};
  // An indent of -1 keeps the request on one line, and line breaks inside strings are escaped; the
  // default error handler would throw on broken UTF-8.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The checks run in a fixed order: transport, JSON syntax, record shape, id, error, result. An
// answer that does not decode is therefore decodingFailed even if its id is also wrong.
template <class T>
HostResult<T> HostClient::call(const char* method, const json& params) const {
  std::string id = newRequestID();
  auto line = transport_.request(encodeRequest(id, method, params));
  if (!line) return std::unexpected(line.error());

  json parsed;
  try {
    parsed = json::parse(*line);
  } catch (const json::exception& e) {
    return std::unexpected(HostClientError::decodingFailed(e.what()));
  }
  auto response = detail::decodeWith<detail::Response<T>>(parsed);
  if (!response) return std::unexpected(HostClientError::decodingFailed(response.error()));
  // Compared before the error is looked at, so another request's error is never reported as this
  // one's. The match is exact, including upper case.
  if (response->id != id) return std::unexpected(HostClientError::responseIDMismatch());
  // An error wins even when a result is present too.
  if (response->error) return std::unexpected(HostClientError::requestFailed(*response->error));
  // A null result counts as missing, because ObjectReader::optional treats both alike.
  if (!response->result) return std::unexpected(HostClientError::missingResult());
  return std::move(*response->result);
}

HostResult<Snapshot> HostClient::snapshot() const {
  return call<Snapshot>("state.get", emptyParameters());
}

HostResult<void> HostClient::shutdown() const {
  // The record's content is dropped, but a result must still be present, or the call fails with
  // missingResult.
  auto r = call<EmptyResult>("host.shutdown", emptyParameters());
  if (!r) return std::unexpected(r.error());
  return {};
}

HostResult<void> HostClient::registerApp(int32_t pid) const {
  // The double braces make an object, {"pid":42} for 42; single braces would make the array
  // ["pid",42].
  auto r = call<EmptyResult>("host.registerApp", json{{"pid", pid}});
  if (!r) return std::unexpected(r.error());
  return {};
}

HostResult<CreateSessionResult> HostClient::createSession() const {
  return call<CreateSessionResult>("session.create", emptyParameters());
}

HostResult<AttachResult> HostClient::reattach(const std::string& sessionId) const {
  return call<AttachResult>("session.reattach", json{{"sessionId", sessionId}});
}

HostResult<StopResult> HostClient::stop(const std::string& sessionId) const {
  return call<StopResult>("session.stop", json{{"sessionId", sessionId}, {"confirmed", true}});
}

HostResult<TerminalSession> HostClient::focusedSession() const {
  return call<TerminalSession>("session.focused", emptyParameters());
}

HostResult<StopResult> HostClient::stopFocused() const {
  return call<StopResult>("session.stopFocused", emptyParameters());
}

// When the daemon answers version_conflict, the current record is in apiError()->data, where the
// caller can read the version to send next.
HostResult<RenameResult> HostClient::rename(const std::string& sessionId,
                                            const std::string& displayName,
                                            uint64_t expectedVersion) const {
  return call<RenameResult>("session.rename", json{{"sessionId", sessionId},
                                                   {"displayName", displayName},
                                                   {"expectedVersion", expectedVersion}});
}

namespace {

// The bool is the state the daemon reports, not success: false after a disable call is a good
// answer. Test the HostResult first, then its value.
HostResult<bool> enabledFlag(const HostResult<AgentHooksStatus>& r) {
  if (!r) return std::unexpected(r.error());
  return r->enabled;
}

}  // namespace

HostResult<bool> HostClient::enableAgentHooks() const {
  return enabledFlag(call<AgentHooksStatus>("agent.hooks.enable", emptyParameters()));
}

HostResult<bool> HostClient::disableAgentHooks() const {
  return enabledFlag(call<AgentHooksStatus>("agent.hooks.disable", emptyParameters()));
}

HostResult<bool> HostClient::enableCodexHooks() const {
  return enabledFlag(call<AgentHooksStatus>("codex.hooks.enable", emptyParameters()));
}

HostResult<bool> HostClient::disableCodexHooks() const {
  return enabledFlag(call<AgentHooksStatus>("codex.hooks.disable", emptyParameters()));
}

HostResult<RevokeControlResult> HostClient::revokeControl(const std::string& sessionId) const {
  return call<RevokeControlResult>("control.revoke", json{{"sessionId", sessionId}});
}

HostResult<DefaultTerminalResult> HostClient::setDefaultTerminal(
    const std::string& bundleId) const {
  return call<DefaultTerminalResult>("settings.default-terminal", json{{"bundleId", bundleId}});
}

HostResult<PairingOffer> HostClient::createPairingOffer() const {
  return call<PairingOffer>("pairing.create", emptyParameters());
}

HostResult<std::vector<PairingClaim>> HostClient::pairingClaims(const std::string& offerId) const {
  return call<std::vector<PairingClaim>>("pairing.claims", json{{"offerId", offerId}});
}

// Success means that the daemon answered ok, not that the claim was approved; a refusal takes the
// same path. Empty permissions are sent as [].
HostResult<void> HostClient::confirmPairing(const std::string& offerId, const std::string& claimId,
                                            bool approved,
                                            const std::vector<std::string>& permissions) const {
  return okOrFail(call<OperationResult>("pairing.confirm", json{{"offerId", offerId},
                                                                {"claimId", claimId},
                                                                {"approved", approved},
                                                                {"permissions", permissions}}),
                  "本机服务未完成配对操作");
}

// An empty array is a success with an empty vector, unlike an absent result.
HostResult<std::vector<PairedDevice>> HostClient::pairedDevices() const {
  return call<std::vector<PairedDevice>>("pairing.devices", emptyParameters());
}

HostResult<void> HostClient::revokeDevice(const std::string& deviceId) const {
  return okOrFail(call<OperationResult>("pairing.revoke", json{{"deviceId", deviceId}}),
                  "本机服务未完成设备撤销");
}

}  // namespace tiderun::kit
