/*
 * Converts the daemon's records between JSON and plain structs. For reading, decode hands the
 * value to detail::decodeWith, and the readValue overloads take it apart: those for records name
 * their members through ObjectReader, and those for scalars check type and range. A mismatch is
 * thrown as a DecodeFailure that carries the member's path. For writing, the toJson overloads
 * build ordered objects, nesting one another for sessions, terminals and notices. A new member
 * therefore needs a line in both its readValue and, where the record has one, its toJson.
 */
#include "kit/records.h"

#include <limits>

#include "kit/decoding.h"

namespace tiderun::kit {
namespace detail {

// An empty path stands for the outermost value, so the text then goes without the colon. It always
// throws, which lets the callers below carry on as if the check had passed.
void failAt(const std::string& path, const std::string& what) {
  throw DecodeFailure{path.empty() ? what : path + ": " + what};
}

namespace {

// For a host whose pid is the text "7", this yields "host.pid: expected an integer, found string".
[[noreturn]] void wrongType(const json& v, const std::string& path, const char* expected) {
  failAt(path, std::string("expected ") + expected + ", found " + v.type_name());
}

}  // namespace

// Nothing is converted: a number or null where text is due is a failure, and `out` keeps its
// earlier value.
void readValue(const json& v, const std::string& path, std::string& out) {
  if (!v.is_string()) wrongType(v, path, "text");
  out = v.get<std::string>();
}

void readValue(const json& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) wrongType(v, path, "a boolean");
  out = v.get<bool>();
}

void readValue(const json& v, const std::string& path, int64_t& out) {
  // This test has to come first, because nlohmann's is_number_integer is also true for unsigned
  // values, and its parser stores every non-negative integer as unsigned. Without the range check,
  // 9223372036854775808 would turn negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      failAt(path, "number does not fit a signed 64-bit integer");
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  // A number written with a fraction or an exponent, such as 5.0, is stored as floating point and
  // is refused here even if its value is whole.
  if (!v.is_number_integer()) wrongType(v, path, "an integer");
  out = v.get<int64_t>();
}

void readValue(const json& v, const std::string& path, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return;
  }
  // Reached by signed values: negative numbers from the parser, and also non-negative ones when
  // the JSON was built in C++ from an int.
  if (v.is_number_integer()) {
    // Without this check, -1 would be cast to 18446744073709551615.
    if (v.get<int64_t>() < 0) failAt(path, "number does not fit an unsigned 64-bit integer");
    out = static_cast<uint64_t>(v.get<int64_t>());
    return;
  }
  wrongType(v, path, "an unsigned integer");
}

// Reads through the 64-bit overload, which rejects wrong types and larger numbers, then narrows.
// 2147483648 passes the first step and fails here.
void readValue(const json& v, const std::string& path, int32_t& out) {
  int64_t wide = 0;
  readValue(v, path, wide);
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    failAt(path, "number does not fit a signed 32-bit integer");
  }
  out = static_cast<int32_t>(wide);
}

// The relay and hook flags are read as optional, so an absent flag stays distinguishable from
// false in the record.
void readValue(const json& v, const std::string& path, HostStatus& out) {
  ObjectReader r(v, path);
  r.required("version", out.version);
  r.required("pid", out.pid);
  r.optional("macDeviceId", out.macDeviceId);
  r.required("uptimeSeconds", out.uptimeSeconds);
  r.required("socketPath", out.socketPath);
  r.required("stateDirectory", out.stateDirectory);
  r.required("tmuxAvailable", out.tmuxAvailable);
  r.optional("tmuxPath", out.tmuxPath);
  r.optional("tmuxVersion", out.tmuxVersion);
  r.optional("tmuxSource", out.tmuxSource);
  r.optional("tmuxError", out.tmuxError);
  r.required("defaultTerminal", out.defaultTerminal);
  r.optional("terminalFallbackNote", out.terminalFallbackNote);
  r.optional("relayConfigured", out.relayConfigured);
  r.optional("relayConnected", out.relayConnected);
  r.optional("relayUrl", out.relayUrl);
  r.optional("relayPublicUrl", out.relayPublicUrl);
  r.optional("relayError", out.relayError);
  r.optional("agentHooksEnabled", out.agentHooksEnabled);
  r.optional("codexHooksEnabled", out.codexHooksEnabled);
}

void readValue(const json& v, const std::string& path, TerminalDescriptor& out) {
  ObjectReader r(v, path);
  r.required("bundleId", out.bundleId);
  r.required("name", out.name);
  r.required("installed", out.installed);
  r.required("adapter", out.adapter);
  r.required("adapterStatus", out.adapterStatus);
}

void readValue(const json& v, const std::string& path, TerminalSession& out) {
  ObjectReader r(v, path);
  r.required("sessionId", out.sessionId);
  r.required("displayName", out.displayName);
  // `version` and `lastOutputSeq` are unsigned in the record, so a negative value fails the
  // decoding, while the two time stamps accept one.
  r.required("version", out.version);
  r.required("macDeviceId", out.macDeviceId);
  r.required("tmuxSessionName", out.tmuxSessionName);
  r.required("terminalBundleId", out.terminalBundleId);
  r.required("agentId", out.agentId);
  r.required("lifecycleState", out.lifecycleState);
  r.required("activityState", out.activityState);
  r.optional("clientAttached", out.clientAttached);
  r.optional("remoteControlled", out.remoteControlled);
  r.required("lastOutputSeq", out.lastOutputSeq);
  r.required("updatedAtMs", out.updatedAtMs);
  r.required("createdAtMs", out.createdAtMs);
  r.optional("lastLaunchWarning", out.lastLaunchWarning);
}

void readValue(const json& v, const std::string& path, AgentNotice& out) {
  ObjectReader r(v, path);
  r.required("noticeId", out.noticeId);
  r.required("kind", out.kind);
  r.required("agent", out.agent);
  r.required("sessionId", out.sessionId);
  r.required("sessionName", out.sessionName);
  r.required("createdAtMs", out.createdAtMs);
}

// Nested records are read by their own overloads, so one bad session makes the whole snapshot fail
// instead of being skipped.
void readValue(const json& v, const std::string& path, Snapshot& out) {
  ObjectReader r(v, path);
  r.required("host", out.host);
  r.defaulted("terminals", out.terminals);
  r.defaulted("sessions", out.sessions);
  // Optional rather than defaulted, because a default would make a missing list look like an empty
  // one.
  r.optional("agentNotices", out.agentNotices);
}

void readValue(const json& v, const std::string& path, CreateSessionResult& out) {
  ObjectReader r(v, path);
  r.required("session", out.session);
  r.optional("warning", out.warning);
}

void readValue(const json& v, const std::string& path, AttachResult& out) {
  ObjectReader r(v, path);
  r.required("session", out.session);
  r.required("terminalName", out.terminalName);
}

void readValue(const json& v, const std::string& path, StopResult& out) {
  // The temporary reader lives until the end of the full expression, which is long enough for a
  // single member.
  ObjectReader(v, path).required("session", out.session);
}

void readValue(const json& v, const std::string& path, RenameResult& out) {
  ObjectReader(v, path).required("session", out.session);
}

void readValue(const json& v, const std::string& path, PairingOffer& out) {
  ObjectReader r(v, path);
  r.required("offerId", out.offerId);
  r.required("claimSecret", out.claimSecret);
  r.required("expiresAtMs", out.expiresAtMs);
  r.optional("e2eeKey", out.e2eeKey);
}

void readValue(const json& v, const std::string& path, PairingClaim& out) {
  ObjectReader r(v, path);
  r.required("claimId", out.claimId);
  r.required("deviceName", out.deviceName);
  r.required("devicePublicKey", out.devicePublicKey);
  r.required("publicKeyHash", out.publicKeyHash);
  r.required("claimedAtMs", out.claimedAtMs);
}

void readValue(const json& v, const std::string& path, PairedDevice& out) {
  ObjectReader r(v, path);
  r.required("deviceId", out.deviceId);
  r.required("hostId", out.hostId);
  r.required("name", out.name);
  r.required("publicKey", out.publicKey);
  // Required even when the device has no permissions: an empty array is accepted, a missing member
  // is not.
  r.required("permissions", out.permissions);
  r.required("createdAtMs", out.createdAtMs);
  r.optional("revokedAtMs", out.revokedAtMs);
}

// No member is read, so whatever an object holds is ignored; building the reader is all that
// happens to the value.
void readValue(const json& v, const std::string& path, EmptyResult&) { ObjectReader(v, path); }

void readValue(const json& v, const std::string& path, OperationResult& out) {
  // `ok` being false is a valid record, not a decoding failure; judging it is left to the caller.
  ObjectReader(v, path).required("ok", out.ok);
}

void readValue(const json& v, const std::string& path, DefaultTerminalResult& out) {
  ObjectReader(v, path).required("bundleId", out.bundleId);
}

void readValue(const json& v, const std::string& path, AgentHooksStatus& out) {
  ObjectReader(v, path).required("enabled", out.enabled);
}

void readValue(const json& v, const std::string& path, RevokeControlResult& out) {
  ObjectReader(v, path).required("sessionId", out.sessionId);
}

}  // namespace detail

bool TerminalSession::isActive() const {
  return lifecycleState == "active" || lifecycleState == "starting";
}

// The absence test comes first, so the dereference happens only when there is a value. A stamp of
// 0 counts as active, one of 1 as revoked.
bool PairedDevice::isActive() const { return !revokedAtMs || *revokedAtMs == 0; }

// The body lives in this file and not in the header, so other files can link only against the
// instantiations listed below.
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& value) {
  return detail::decodeWith<T>(value);
}

// A type missing from this list compiles elsewhere but fails at link time. That holds for the
// small records such as EmptyResult and OperationResult, which have a readValue but no line here.
template std::expected<HostStatus, std::string> decode(const nlohmann::json&);
template std::expected<TerminalDescriptor, std::string> decode(const nlohmann::json&);
template std::expected<TerminalSession, std::string> decode(const nlohmann::json&);
template std::expected<AgentNotice, std::string> decode(const nlohmann::json&);
template std::expected<Snapshot, std::string> decode(const nlohmann::json&);
template std::expected<CreateSessionResult, std::string> decode(const nlohmann::json&);
template std::expected<AttachResult, std::string> decode(const nlohmann::json&);
template std::expected<StopResult, std::string> decode(const nlohmann::json&);
template std::expected<RenameResult, std::string> decode(const nlohmann::json&);
template std::expected<PairingOffer, std::string> decode(const nlohmann::json&);
template std::expected<PairingClaim, std::string> decode(const nlohmann::json&);
template std::expected<PairedDevice, std::string> decode(const nlohmann::json&);
// The two lists are decoded as a bare array, without a record around them.
template std::expected<std::vector<PairingClaim>, std::string> decode(const nlohmann::json&);
template std::expected<std::vector<PairedDevice>, std::string> decode(const nlohmann::json&);

namespace {

using Out = nlohmann::ordered_json;

template <class T>
void put(Out& out, const char* key, const std::optional<T>& value) {
  // Tests whether a value is present, not what it is: a flag that is present and false is written
  // as false, and an absent one leaves no key, not even null.
  if (value) out[key] = *value;
}

template <class T>
Out array(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be null.
  Out out = Out::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

}  // namespace

// Built by separate statements because the optional members sit between the required ones and may
// drop out; a braced list could not leave them out in place.
Out toJson(const HostStatus& v) {
  Out o = Out::object();
  o["version"] = v.version;
  o["pid"] = v.pid;
  put(o, "macDeviceId", v.macDeviceId);
  o["uptimeSeconds"] = v.uptimeSeconds;
  o["socketPath"] = v.socketPath;
  o["stateDirectory"] = v.stateDirectory;
  o["tmuxAvailable"] = v.tmuxAvailable;
  put(o, "tmuxPath", v.tmuxPath);
  put(o, "tmuxVersion", v.tmuxVersion);
  put(o, "tmuxSource", v.tmuxSource);
  put(o, "tmuxError", v.tmuxError);
  o["defaultTerminal"] = v.defaultTerminal;
  put(o, "terminalFallbackNote", v.terminalFallbackNote);
  put(o, "relayConfigured", v.relayConfigured);
  put(o, "relayConnected", v.relayConnected);
  put(o, "relayUrl", v.relayUrl);
  put(o, "relayPublicUrl", v.relayPublicUrl);
  put(o, "relayError", v.relayError);
  put(o, "agentHooksEnabled", v.agentHooksEnabled);
  put(o, "codexHooksEnabled", v.codexHooksEnabled);
  return o;
}

Out toJson(const TerminalDescriptor& v) {
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string. The form suits this record because it has no optional member.
  return Out{{"bundleId", v.bundleId},
             {"name", v.name},
             {"installed", v.installed},
             {"adapter", v.adapter},
             {"adapterStatus", v.adapterStatus}};
}

Out toJson(const TerminalSession& v) {
  Out o = Out::object();
  o["sessionId"] = v.sessionId;
  o["displayName"] = v.displayName;
  o["version"] = v.version;
  o["macDeviceId"] = v.macDeviceId;
  o["tmuxSessionName"] = v.tmuxSessionName;
  o["terminalBundleId"] = v.terminalBundleId;
  o["agentId"] = v.agentId;
  o["lifecycleState"] = v.lifecycleState;
  o["activityState"] = v.activityState;
  put(o, "clientAttached", v.clientAttached);
  put(o, "remoteControlled", v.remoteControlled);
  o["lastOutputSeq"] = v.lastOutputSeq;
  o["updatedAtMs"] = v.updatedAtMs;
  o["createdAtMs"] = v.createdAtMs;
  put(o, "lastLaunchWarning", v.lastLaunchWarning);
  return o;
}

Out toJson(const AgentNotice& v) {
  return Out{{"noticeId", v.noticeId},
             {"kind", v.kind},
             {"agent", v.agent},
             {"sessionId", v.sessionId},
             {"sessionName", v.sessionName},
             {"createdAtMs", v.createdAtMs}};
}

Out toJson(const Snapshot& v) {
  Out o = Out::object();
  o["host"] = toJson(v.host);
  o["terminals"] = array(v.terminals);
  o["sessions"] = array(v.sessions);
  // A list that is present but empty is written as [], and an absent one is left out, so reading
  // the output back keeps the two apart. Absent terminals or sessions come back as [] instead.
  if (v.agentNotices) o["agentNotices"] = array(*v.agentNotices);
  return o;
}

Out toJson(const CreateSessionResult& v) {
  Out o = Out::object();
  o["session"] = toJson(v.session);
  put(o, "warning", v.warning);
  return o;
}

Out toJson(const AttachResult& v) {
  return Out{{"session", toJson(v.session)}, {"terminalName", v.terminalName}};
}

// Both pairs of braces are needed: with only one, nlohmann would build an array holding the text
// "session" and the record.
Out toJson(const StopResult& v) { return Out{{"session", toJson(v.session)}}; }

Out toJson(const RenameResult& v) { return Out{{"session", toJson(v.session)}}; }

Out toJson(const PairingOffer& v) {
  Out o = Out::object();
  o["offerId"] = v.offerId;
  o["claimSecret"] = v.claimSecret;
  o["expiresAtMs"] = v.expiresAtMs;
  put(o, "e2eeKey", v.e2eeKey);
  return o;
}

Out toJson(const PairingClaim& v) {
  return Out{{"claimId", v.claimId},
             {"deviceName", v.deviceName},
             {"devicePublicKey", v.devicePublicKey},
             {"publicKeyHash", v.publicKeyHash},
             {"claimedAtMs", v.claimedAtMs}};
}

Out toJson(const PairedDevice& v) {
  Out o = Out::object();
  o["deviceId"] = v.deviceId;
  o["hostId"] = v.hostId;
  o["name"] = v.name;
  o["publicKey"] = v.publicKey;
  // Plain strings convert to a JSON array by themselves, so this list does not go through array(),
  // which calls toJson on each item.
  o["permissions"] = v.permissions;
  o["createdAtMs"] = v.createdAtMs;
  // A stored 0 is written as 0 and not dropped, although isActive treats it like an absent stamp.
  put(o, "revokedAtMs", v.revokedAtMs);
  return o;
}

}  // namespace tiderun::kit
