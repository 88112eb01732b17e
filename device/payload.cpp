/*
 * Turns relay addresses and pairing text into checked structures before any connection is made.
 * ParsePairingPayload keeps the relay as text and only requires that there is some;
 * EndpointFromPayloadRelay later expands the compact form and passes the result to ParseRelayUrl,
 * so a malformed relay is reported at that point.
 */
#include "device/payload.h"

#include <cctype>

#include "base/json.h"
#include "base/strings.h"

namespace tiderun::device {

Result<Endpoint> ParseRelayUrl(std::string_view url) {
  // The text may hold a password or a token: errors name what is wrong, never
  // the text itself.
  auto invalid = [](std::string_view why) { return Fail("invalid relay URL: " + std::string(why)); };
  url = TrimSpace(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  std::string scheme(url.substr(0, sep));
  // The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Endpoint e;
  if (scheme == "ws" || scheme == "http") {
    e.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    e.tls = true;
  } else {
    return invalid("the scheme must be ws, wss, http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  e.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Only the authority is searched, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not allowed");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ] in host");
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port "8080". HostHeader in
    // device/transport.cpp puts them back.
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return invalid("invalid port after host");
      e.port = std::string(tail.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    // Without a colon, colon is npos and substr takes the whole authority.
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) e.port = std::string(authority.substr(colon + 1));
  }
  if (e.host.empty()) return invalid("missing host");
  // Covers both a missing port and a colon with nothing after it.
  if (e.port.empty()) e.port = e.tls ? "443" : "80";
  for (char c : e.port) {
    if (c < '0' || c > '9') return invalid("invalid port after host");
  }
  return e;
}

Result<Endpoint> EndpointFromPayloadRelay(std::string_view r) {
  r = TrimSpace(r);
  if (r.empty()) return Fail("invalid pairing payload: no relay");
  if (r.find("://") == std::string_view::npos) return ParseRelayUrl("wss://" + std::string(r) + "/v1/host");
  return ParseRelayUrl(r);
}

Result<PairingPayload> ParsePairingPayload(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail("invalid pairing payload: " + parsed.error().text());
  if (!parsed->is_object()) return Fail("invalid pairing payload: not a JSON object");
  PairingPayload p;
  std::string tag;
  JsonReader reader(*parsed);
  reader.String("t", tag)
      .String("r", p.relay)
      .String("h", p.host_id)
      .String("o", p.offer_id)
      .String("c", p.claim_secret)
      .Int64("e", p.expires_at_ms)
      .String("k", p.e2ee_key)
      .String("n", p.host_name);
  if (!reader.ok()) return Fail("invalid pairing payload: " + reader.status().error().text());
  // Checked before the required members, so a payload in another format is named as such and not
  // reported as lacking a relay.
  if (tag != "lf1") return Fail("invalid pairing payload: unknown format " + QuoteText(tag));
  if (p.relay.empty()) return Fail("invalid pairing payload: no relay");
  // The host id, key and host name may be empty; an offer can't be claimed without its id and
  // secret.
  if (p.offer_id.empty() || p.claim_secret.empty()) return Fail("invalid pairing payload: no offer");
  return p;
}

}  // namespace tiderun::device
