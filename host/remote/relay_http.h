// The relay's HTTP endpoints as the host uses them: one authenticated
// request at a time, for pairing and device management.
//
// RelayHttp is what the pairing operations need of the relay connection; the
// relay supervisor provides it with its configuration and HTTP client, and
// tests provide one over a loopback socket. The free functions are the
// transport-independent steps every provider shares, so the error texts are
// the same whichever client carries the bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/context.h"
#include "host/core/error.h"
#include "host/core/json.h"

namespace tiderun::remote {

inline constexpr char kRelayNotConfigured[] = "relay is not configured";
inline constexpr char kUnsupportedRelayScheme[] = "unsupported relay URL scheme";
// At most this much of a reply body is read; the rest is cut off.
inline constexpr size_t kMaxRelayReply = 1048576;
inline constexpr std::chrono::seconds kRelayRequestLimit{15};

class RelayHttp {
 public:
  virtual ~RelayHttp() = default;

  // The host id that the relay knows this host by (bodies carry it).
  virtual std::string HostID() const = 0;

  // Sends `method` to base + `path` with `body` encoded as JSON (none: no
  // body) and the host's credentials: `Authorization` "Bearer <token>",
  // `X-Tiderun-Host-ID`, `Accept` "application/json" and, with a body,
  // `Content-Type` "application/json". Bounded by 15 seconds and `ctx`.
  // Returns the reply body (at most kMaxRelayReply bytes) of a 2xx status.
  // Fails with kRelayNotConfigured, kUnsupportedRelayScheme, the transport's
  // error unchanged, or RelayReplyError's text for any other status.
  [[nodiscard]] virtual Result<std::string> HostRequest(const Context& ctx,
                                                        const std::string& method,
                                                        const std::string& path,
                                                        const std::optional<Json>& body) = 0;
};

// The HTTP base of a relay WebSocket URL: ws -> "http://host[:port]", wss ->
// "https://host[:port]"; the path, query and user information are dropped.
// Any other scheme fails with kUnsupportedRelayScheme.
[[nodiscard]] Result<std::string> RelayHTTPBase(std::string_view relay_url);

// An identifier as one URL path segment: everything but unreserved
// characters is percent-encoded, so "/" inside an id stays inside the segment.
std::string EscapePathSegment(std::string_view segment);

// The outcome of a reply: the body (cut to kMaxRelayReply) for a 2xx status,
// else "relay request failed: <reason>" where the reason is the body's JSON
// `error` text, else the trimmed body, else the status line ("502 Bad
// Gateway").
[[nodiscard]] Result<std::string> RelayReply(int status, std::string_view reason_phrase,
                                             std::string body);

}  // namespace tiderun::remote
