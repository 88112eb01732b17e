/*
 * Routes relay HTTP requests to pairing and device operations and turns their results into JSON
 * replies. Handle splits the path, answers the public endpoints, applies the pairing rate limit,
 * serves the device endpoints and then authenticates the host for the remaining routes. The
 * handlers validate their input, call the store, which holds the pairing records, and count
 * outcomes in the shared metrics. Revocation also reaches into the hub to drop live connections.
 * Errors from the store carry an HTTP status, which ErrorReply uses to decide how much the caller
 * is told.
 */
#include "relay/api.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "relay/tokens.h"
#include "relay/web_files.h"

namespace tiderun::relay {
namespace {

// Wall-clock time, because these values go to clients as timestamps; the rate limiter uses the
// steady clock instead, which clock adjustments do not move.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse JsonReply(int status, const Json& body) { return {status, "application/json", DumpJson(body), {}}; }

HttpResponse ErrorReply(int status, const std::string& text) { return JsonReply(status, Json{{"error", text}}); }

// Errors of status 500 and up are logged in full and answered with a general text and plain 500,
// so internal details stay in the log. Lower statuses pass their text on to the caller.
HttpResponse ErrorReply(const Error& error) {
  int status = StatusOf(error);
  if (status >= 500) {
    Logf("relay: %s", error.text().c_str());
    return ErrorReply(500, "internal relay error");
  }
  return ErrorReply(status, error.text());
}

Json PermissionList(const std::vector<std::string>& permissions) {
  Json list = Json::array();
  for (const auto& p : permissions) list.push_back(p);
  return list;
}

Json DeviceJson(const DeviceRecord& d) {
  Json out;
  out["deviceId"] = d.device_id;
  out["hostId"] = d.host_id;
  out["name"] = d.name;
  out["publicKey"] = d.public_key;
  out["permissions"] = PermissionList(d.permissions);
  out["createdAtMs"] = d.created_at_ms;
  // Zero stands for "not revoked", so the member is left out rather than sent as 0.
  if (d.revoked_at_ms != 0) out["revokedAtMs"] = d.revoked_at_ms;
  return out;
}

// The request body as a JSON object (an empty body counts as {}).
Result<Json> BodyObject(const std::string& body) {
  // This must come before parsing, since empty text is not valid JSON and would be refused.
  if (TrimSpace(body).empty()) return Json::object();
  auto parsed = ParseJson(body);
  if (!parsed) return Refuse(400, "invalid JSON body: " + parsed.error().text());
  if (!parsed->is_object()) return Refuse(400, "request body must be a JSON object");
  return parsed;
}

// Accepts 1 to 128 bytes of ASCII letters, digits and "-_.:". The ranges are spelled out so that
// the result does not depend on the locale.
bool ValidHostId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

// A device name: trimmed, 1 to 64 bytes, no control characters.
Result<std::string> DeviceName(std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return Refuse(400, "deviceName must not be empty");
  if (name.size() > 64) return Refuse(400, "deviceName must be at most 64 bytes");
  // The bytes are read as unsigned: where char is signed, the bytes of a UTF-8 name such as 0xC3
  // would be negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Refuse(400, "deviceName must not contain control characters");
  }
  return std::string(name);
}

}  // namespace

// Builds the Prometheus text format, where the HELP and TYPE lines of a family precede its
// samples. Each counter is loaded on its own, so a reply produced under traffic is not a snapshot
// of a single moment.
std::string Metrics::Text() const {
  std::string out;
  // Empty labels drop the braces: a count of 3 gives `name{side="host"} 3` with a label and `name
  // 3` without.
  auto line = [&](const char* name, const char* labels, auto value) {
    out += name;
    if (labels[0]) out += std::string("{") + labels + "}";
    out += " " + std::to_string(value) + "\n";
  };
  auto head = [&](const char* name, const char* type, const char* help) {
    out += Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  head("tiderun_relay_connections", "gauge", "Open WebSocket connections.");
  line("tiderun_relay_connections", "side=\"host\"", host_connections.load());
  line("tiderun_relay_connections", "side=\"device\"", device_connections.load());
  head("tiderun_relay_connections_total", "counter", "WebSocket connections accepted.");
  line("tiderun_relay_connections_total", "side=\"host\"", host_connections_total.load());
  line("tiderun_relay_connections_total", "side=\"device\"", device_connections_total.load());
  head("tiderun_relay_messages_total", "counter", "Messages relayed.");
  line("tiderun_relay_messages_total", "direction=\"device_to_host\"", messages_device_to_host.load());
  line("tiderun_relay_messages_total", "direction=\"host_to_device\"", messages_host_to_device.load());
  head("tiderun_relay_bytes_total", "counter", "Bytes of relayed messages.");
  line("tiderun_relay_bytes_total", "direction=\"device_to_host\"", bytes_device_to_host.load());
  line("tiderun_relay_bytes_total", "direction=\"host_to_device\"", bytes_host_to_device.load());
  head("tiderun_relay_drops_total", "counter", "Messages or connections dropped.");
  line("tiderun_relay_drops_total", "reason=\"overflow\"", drops_overflow.load());
  line("tiderun_relay_drops_total", "reason=\"no_route\"", drops_no_route.load());
  line("tiderun_relay_drops_total", "reason=\"bad_message\"", drops_bad_message.load());
  line("tiderun_relay_drops_total", "reason=\"host_offline\"", drops_host_offline.load());
  head("tiderun_relay_pairing_total", "counter", "Pairing outcomes.");
  line("tiderun_relay_pairing_total", "outcome=\"offer\"", pairing_offers.load());
  line("tiderun_relay_pairing_total", "outcome=\"claim\"", pairing_claims.load());
  line("tiderun_relay_pairing_total", "outcome=\"claim_refused\"", pairing_claims_refused.load());
  line("tiderun_relay_pairing_total", "outcome=\"approved\"", pairing_approved.load());
  line("tiderun_relay_pairing_total", "outcome=\"denied\"", pairing_denied.load());
  line("tiderun_relay_pairing_total", "outcome=\"revoked\"", revocations.load());
  head("tiderun_relay_auth_failures_total", "counter", "Refused tokens and hellos.");
  line("tiderun_relay_auth_failures_total", "", auth_failures.load());
  head("tiderun_relay_rate_limited_total", "counter", "Pairing requests refused by the rate limit.");
  line("tiderun_relay_rate_limited_total", "", rate_limited.load());
  return out;
}

// Refills are worked out from elapsed time when a peer calls, so no timer is needed. With a rate
// of 2 and a burst of 60, a new peer may send 60 requests at once; the next is refused, and half a
// second later 0.5 * 2 = 1 token is back.
bool RateLimiter::Allow(const std::string& peer, std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  // The sweep waits until more than 10000 peers are known, so a smaller map costs no full pass.
  // Peers still refilling are kept, since forgetting them would hand them a full bucket early.
  if (buckets_.size() > 10000) {
    // Forget peers whose bucket has refilled; they lose nothing.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      double refill = std::chrono::duration<double>(now - it->second.at).count() * rate_;
      it = it->second.tokens + refill >= burst_ ? buckets_.erase(it) : std::next(it);
    }
  }
  // An existing bucket is left untouched here; a new one starts full and therefore skips the
  // refill.
  auto [it, fresh] = buckets_.try_emplace(peer, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    // The cap keeps a long idle time from saving up more than one burst.
    b.tokens = std::min(burst_, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate_);
    b.at = now;
  }
  // Tokens are fractions: 0.9 is refused but stays in the bucket, so frequent refused calls do not
  // lose the refill already earned.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::optional<std::string> PercentDecode(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    // The index i + 2 must still lie inside the segment: in "a%2", i is 1 and the size 3, so the
    // escape is cut short and refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
    // One broken escape voids the whole segment; it is not passed through as literal text.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Api::Api(Store& store, Hub& hub, Metrics& metrics, ApiOptions options)
    : store_(store), hub_(hub), metrics_(metrics), options_(options),
      limiter_(options.pairing_rate, options.pairing_burst) {}

// The record returned may still have an empty host_id, when the token is not yet bound; binding
// happens in AuthenticateHost, which builds on this method.
std::variant<HostRecord, HttpResponse> Api::AuthenticateHostUpgrade(const std::string& authorization) {
  auto host = store_.AuthenticateHost(BearerToken(authorization));
  if (!host) return ErrorReply(host.error());
  // Two levels: an error above means the store could not answer, while an empty value here means
  // that no host has this token. Only the latter counts as an authentication failure.
  if (!*host) {
    metrics_.auth_failures++;
    return ErrorReply(401, "invalid host token");
  }
  return **host;
}

std::variant<HostRecord, HttpResponse> Api::AuthenticateHost(const HttpRequest& request) {
  auto host = AuthenticateHostUpgrade(request.authorization);
  if (std::holds_alternative<HttpResponse>(host)) return host;
  auto& record = std::get<HostRecord>(host);
  std::string header(TrimSpace(request.host_id_header));
  // An unbound token takes the host id from the header. A malformed header skips the binding and
  // ends in the 403 below, because the record's id is still empty.
  if (record.host_id.empty() && ValidHostId(header)) {
    auto bound = store_.BindHost(record, header);
    if (!bound) {
      metrics_.auth_failures++;
      return ErrorReply(bound.error());
    }
    // `record` refers into the variant, so this replaces the unbound record with the bound one for
    // the check below.
    record = *bound;
  }
  // The test for an empty id is needed on its own: an unbound token sent without the header would
  // otherwise compare "" with "" and pass.
  if (record.host_id.empty() || header != record.host_id) {
    metrics_.auth_failures++;
    return ErrorReply(403, "X-Tiderun-Host-ID does not match the host token");
  }
  return record;
}

HttpResponse Api::Handle(const HttpRequest& request) {
  std::string_view path = request.target;
  // The query is cut off before decoding, so an escaped "%3F" remains part of its segment.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string> parts;
  if (path.empty() || path.front() != '/') return ErrorReply(400, "bad request target");
  size_t start = 1;
  // Splitting comes before decoding, so "a%2Fb" stays one segment holding "a/b". The bound is
  // inclusive to keep a trailing slash visible: "/v1/devices/" gives "v1", "devices" and "", which
  // does not match the devices route, and "/" gives a single empty segment.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = PercentDecode(path.substr(start, end - start));
    if (!segment) return ErrorReply(400, "bad request target");
    parts.push_back(std::move(*segment));
    start = end + 1;
  }
  const std::string& method = request.method;
  // Matches the whole path, segment by segment; "*" stands for exactly one segment with whatever
  // content, even an empty one, so handlers must cope with an empty id.
  auto is = [&](std::initializer_list<const char*> want) {
    if (want.size() != parts.size()) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (w[0] != '*' && parts[i] != w) return false;
      ++i;
    }
    return true;
  };
  // Returns nothing when the method fits, otherwise the finished 405 reply with its Allow header.
  auto only = [&](const char* want) -> std::optional<HttpResponse> {
    if (method == want) return std::nullopt;
    HttpResponse r = ErrorReply(405, "method not allowed");
    r.headers.push_back({"Allow", want});
    return r;
  };

  if (is({"healthz"})) {
    if (auto r = only("GET")) return *r;
    return {200, "text/plain; charset=utf-8", "ok\n", {}};
  }
  if (is({"metrics"})) {
    if (auto r = only("GET")) return *r;
    return {200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Text(), {}};
  }

  // The limit covers the device's and the host's pairing calls alike, and sits ahead of the method
  // and token checks, so refused attempts use up tokens too. The /v1/devices routes are not
  // limited.
  bool pairing = parts.size() >= 2 && parts[0] == "v1" && parts[1] == "pairing";
  if (pairing && !limiter_.Allow(request.peer_ip, std::chrono::steady_clock::now())) {
    metrics_.rate_limited++;
    HttpResponse r = ErrorReply(429, "too many pairing requests, slow down");
    // At the default rate of 2 per second, a whole token is back within this one second.
    r.headers.push_back({"Retry-After", "1"});
    return r;
  }

  // These two routes are handled before host authentication because a device has no host token: it
  // proves itself with the claim secret, then with its device token.
  if (is({"v1", "pairing", "claims"})) {
    if (auto r = only("POST")) return *r;
    return Claim(request);
  }
  if (is({"v1", "pairing", "claims", "*"})) {
    if (auto r = only("GET")) return *r;
    return ClaimStatus(parts[3], request);
  }

  // The patterns below exclude one another, so at most one assignment to `route` takes effect and
  // their order does not matter.
  enum { kNone, kOffers, kClaims, kDecision, kDevices, kRevoke } route = kNone;
  const char* want = "GET";
  if (is({"v1", "pairing", "offers"})) route = kOffers, want = "POST";
  if (is({"v1", "pairing", "offers", "*", "claims"})) route = kClaims, want = "GET";
  if (is({"v1", "pairing", "offers", "*", "decision"})) route = kDecision, want = "POST";
  if (is({"v1", "devices"})) route = kDevices, want = "GET";
  if (is({"v1", "devices", "*", "revoke"})) route = kRevoke, want = "POST";
  if (route == kNone) {
    // Paths under "v1" never fall through to the web files, so a mistyped API path gets a JSON
    // 404. Find receives the path as sent, without the query but still percent-encoded.
    if (method == "GET" && options_.web && (parts.empty() || parts[0] != "v1")) {
      if (auto file = options_.web->Find(path)) return std::move(*file);
    }
    return ErrorReply(404, "not found");
  }
  // The method is checked before the token, so a wrong method yields 405 even without credentials
  // and does not bind a host id.
  if (auto r = only(want)) return *r;
  auto host = AuthenticateHost(request);
  if (auto* refusal = std::get_if<HttpResponse>(&host)) return *refusal;
  // Refers into `host`, which lives until the handler has returned.
  const HostRecord& record = std::get<HostRecord>(host);
  switch (route) {
    case kOffers: return CreateOffer(record, request);
    case kClaims: return ListClaims(record, parts[3]);
    case kDecision: return Decide(record, parts[3], request);
    case kDevices: return ListDevices(record);
    case kRevoke: return Revoke(record, parts[2]);
    case kNone: break;
  }
  return ErrorReply(404, "not found");
}

HttpResponse Api::CreateOffer(const HostRecord& host, const HttpRequest& request) {
  auto body = BodyObject(request.body);
  if (!body) return ErrorReply(body.error());
  std::string host_id;
  JsonReader reader(*body);
  reader.String("hostId", host_id);
  if (!reader.ok()) return ErrorReply(400, "invalid request body: " + reader.status().error().text());
  // The body's hostId is optional, but when present it must agree with the token. The id passed to
  // the store is the authenticated one in either case.
  if (!host_id.empty() && host_id != host.host_id) return ErrorReply(403, "hostId does not match the host token");
  auto offer = store_.CreateOffer(host.host_id, options_.offer_ttl, NowMs());
  if (!offer) return ErrorReply(offer.error());
  metrics_.pairing_offers++;
  Json out;
  out["offerId"] = offer->offer_id;
  out["claimSecret"] = offer->claim_secret;
  out["expiresAtMs"] = offer->expires_at_ms;
  return JsonReply(200, out);
}

HttpResponse Api::ListClaims(const HostRecord& host, const std::string& offer_id) {
  auto claims = store_.Claims(host.host_id, offer_id);
  if (!claims) return ErrorReply(claims.error());
  // Starts as an array so that a host without open claims gets [] and not null.
  Json list = Json::array();
  for (const auto& c : *claims) {
    if (c.status != "pending") continue;  // decided claims need no answer
    Json item;
    item["claimId"] = c.claim_id;
    item["deviceName"] = c.device_name;
    item["devicePublicKey"] = c.public_key;
    item["publicKeyHash"] = c.public_key_hash;
    item["claimedAtMs"] = c.claimed_at_ms;
    PutIfNotEmpty(item, "e2ee", c.e2ee);
    list.push_back(std::move(item));
  }
  return JsonReply(200, Json{{"claims", list}});
}

// Records the host's answer to one claim. Permissions are examined only on approval; a denial
// ignores the list and passes an empty grant to the store.
HttpResponse Api::Decide(const HostRecord& host, const std::string& offer_id, const HttpRequest& request) {
  auto body = BodyObject(request.body);
  if (!body) return ErrorReply(body.error());
  std::string host_id, claim_id;
  bool approved = false;
  std::vector<std::string> permissions;
  JsonReader reader(*body);
  reader.String("hostId", host_id).String("claimId", claim_id).Bool("approved", approved).StringList("permissions",
                                                                                                   permissions);
  if (!reader.ok()) return ErrorReply(400, "invalid request body: " + reader.status().error().text());
  if (!host_id.empty() && host_id != host.host_id) return ErrorReply(403, "hostId does not match the host token");
  if (claim_id.empty()) return ErrorReply(400, "claimId must not be empty");
  std::vector<std::string> granted;
  if (approved) {
    for (const auto& p : permissions) {
      if (p != "viewer" && p != "controller") return ErrorReply(400, "unknown permission " + QuoteText(p));
      // Repeats are dropped and the order kept: viewer, controller, viewer becomes viewer,
      // controller.
      if (std::find(granted.begin(), granted.end(), p) == granted.end()) granted.push_back(p);
    }
    if (granted.empty()) return ErrorReply(400, "an approved device needs at least one permission");
  }
  auto device = store_.Decide(host.host_id, offer_id, claim_id, approved, granted, NowMs());
  if (!device) return ErrorReply(device.error());
  // The device is dereferenced on this branch alone, since a denial creates none to report.
  if (approved) {
    metrics_.pairing_approved++;
    Logf("relay: host %s approved device %s (%s)", ShortID(host.host_id).c_str(),
         ShortID((*device)->device_id).c_str(), (*device)->name.c_str());
    return JsonReply(200, Json{{"deviceId", (*device)->device_id}});
  }
  metrics_.pairing_denied++;
  return JsonReply(200, Json::object());
}

HttpResponse Api::ListDevices(const HostRecord& host) {
  auto devices = store_.Devices(host.host_id);
  if (!devices) return ErrorReply(devices.error());
  Json list = Json::array();
  for (const auto& d : *devices) list.push_back(DeviceJson(d));
  return JsonReply(200, Json{{"devices", list}});
}

HttpResponse Api::Revoke(const HostRecord& host, const std::string& device_id) {
  auto device = store_.RevokeDevice(host.host_id, device_id, NowMs());
  if (!device) return ErrorReply(device.error());
  metrics_.revocations++;
  // The revocation is stored before the connections are dropped; in the opposite order a device
  // could reconnect in between with its token still valid.
  hub_.DropDevice(device_id, "device revoked");
  Logf("relay: host %s revoked device %s", ShortID(host.host_id).c_str(), ShortID(device_id).c_str());
  return JsonReply(200, Json::object());
}

// Takes a device's claim on an offer. All format checks come before the store is called, so
// malformed input cannot touch an offer; `claim` is passed on only once it is complete.
HttpResponse Api::Claim(const HttpRequest& request) {
  auto body = BodyObject(request.body);
  if (!body) return ErrorReply(body.error());
  ClaimRequest claim;
  std::string name;
  JsonReader reader(*body);
  reader.String("offerId", claim.offer_id)
      .String("claimSecret", claim.claim_secret)
      .String("hostId", claim.host_id)
      .String("deviceName", name)
      .String("devicePublicKey", claim.public_key)
      .String("e2ee", claim.e2ee);
  if (!reader.ok()) return ErrorReply(400, "invalid request body: " + reader.status().error().text());
  if (claim.offer_id.empty() || claim.claim_secret.empty()) {
    return ErrorReply(400, "offerId and claimSecret must not be empty");
  }
  auto device_name = DeviceName(name);
  if (!device_name) return ErrorReply(device_name.error());
  claim.device_name = *device_name;
  // The length is checked on the decoded bytes: a 32-byte key is 44 base64 characters including
  // one "=" of padding.
  auto key = Base64DecodeCanonical(claim.public_key);
  if (!key || key->size() != 32) {
    return ErrorReply(400, "devicePublicKey must be standard base64 of a 32-byte Ed25519 key");
  }
  // Leaving e2ee out is allowed; a value that is given must be a known version.
  if (!claim.e2ee.empty() && claim.e2ee != "v1") return ErrorReply(400, "unsupported e2ee version");
  auto made = store_.Claim(claim, NowMs());
  if (!made) {
    // Counts refusals by the store alone; requests turned away by the format checks above are not
    // included.
    metrics_.pairing_claims_refused++;
    return ErrorReply(made.error());
  }
  metrics_.pairing_claims++;
  Json out;
  out["claimId"] = made->claim_id;
  // The device presents this token as its Bearer credential when it polls ClaimStatus.
  out["deviceToken"] = made->device_token;
  out["expiresAtMs"] = made->expires_at_ms;
  return JsonReply(201, out);
}

HttpResponse Api::ClaimStatus(const std::string& claim_id, const HttpRequest& request) {
  auto state = store_.ClaimStatus(claim_id, BearerToken(request.authorization), NowMs());
  if (!state) return ErrorReply(state.error());
  Json out;
  out["status"] = state->status;
  // Ids and permissions are sent only once the claim is approved; for other states the reply holds
  // the status alone.
  if (state->status == "approved") {
    out["deviceId"] = state->device_id;
    out["hostId"] = state->host_id;
    out["permissions"] = PermissionList(state->permissions);
  }
  return JsonReply(200, out);
}

}  // namespace tiderun::relay
