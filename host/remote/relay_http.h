// What pairing and device management need of the relay connection: one
// authenticated HTTP request to the relay's endpoints at a time.
//
// The relay supervisor provides it with its configuration and HTTP client;
// tests provide it over a loopback socket.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tiderun::remote {

class RelayHttp {
 public:
  virtual ~RelayHttp() = default;

  // The host id that the relay knows this host by (bodies carry it).
  virtual std::string HostID() const = 0;

  // Sends `method` to the relay's HTTP base + `path`, with `body` (when not
  // null) as JSON and the host's credentials: `Authorization` "Bearer
  // <token>", `X-Tiderun-Host-ID`, `Accept` "application/json" and, with a
  // body, `Content-Type` "application/json". Bounded by 15 seconds and
  // `ctx`; at most 1048576 bytes of the reply are read. On a 2xx status the
  // reply is decoded into `reply` when not null ("decode relay response:
  // %w"). Fails with "relay is not configured", "unsupported relay URL
  // scheme", the transport's error unchanged, or "relay request failed: %s"
  // for any other status (the reply's `error`, else its trimmed body, else
  // the status line).
  [[nodiscard]] virtual Status HostRequest(const Context& ctx, const std::string& method,
                                           const std::string& path, const Json* body,
                                           Json* reply) = 0;
};

// An identifier as one URL path segment: everything but unreserved
// characters is percent-encoded, so "/" inside an id stays inside the segment.
std::string EscapePathSegment(std::string_view segment);

}  // namespace tiderun::remote
