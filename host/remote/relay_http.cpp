/*
 * Turns a relay's WebSocket URL into an HTTP base, percent-encodes identifiers for a path, and
 * turns an HTTP answer into its body or one error text. The functions share no state and call
 * nothing of each other.
 */
#include "host/remote/relay_http.h"

#include "host/core/strings.h"

namespace tiderun::remote {

Result<std::string> RelayHTTPBase(std::string_view relay_url) {
  size_t colon = relay_url.find("://");
  if (colon == std::string_view::npos) return Fail(kUnsupportedRelayScheme);
  std::string scheme(relay_url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string http;
  if (scheme == "ws") {
    http = "http";
  } else if (scheme == "wss") {
    http = "https";
  } else {
    return Fail(kUnsupportedRelayScheme);
  }
  std::string_view rest = relay_url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return http + "://" + std::string(rest);
}

std::string EscapePathSegment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: "/" is 0x2F and becomes "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> RelayReply(int status, std::string_view reason_phrase, std::string body) {
  // The limit applies before parsing, so errors too are built from at most this many bytes.
  if (body.size() > kMaxRelayReply) body.resize(kMaxRelayReply);
  if (status >= 200 && status <= 299) return body;
  std::string reason;
  if (auto parsed = ParseJson(body); parsed && parsed->is_object()) {
    if (const Json* error = FindMember(*parsed, "error"); error && error->is_string()) {
      reason = error->get<std::string>();
    }
  }
  if (reason.empty()) reason = std::string(TrimSpace(body));
  if (reason.empty()) {
    reason = std::to_string(status);
    if (!reason_phrase.empty()) reason += " " + std::string(reason_phrase);
  }
  return Fail("relay request failed: " + reason);
}

}  // namespace tiderun::remote
