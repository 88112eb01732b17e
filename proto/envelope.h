// The envelopes of the relay connection: `Request` (relay to host),
// `Response` and `Event` (host to relay) and the remote `Error`, with their
// JSON coding.
//
// Writing: members in the order declared below; members marked "omitted
// when empty" are left out for 0, the empty string, an empty list or an
// absent raw value; byte strings are standard base64 with padding.
// Reading: keys are matched without regard to case, unknown keys ignored,
// and a member of the wrong type fails the decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tiderun::proto {

// The only schema version written and accepted.
inline constexpr int kSchemaVersion = 1;

struct Request {
  int schema_version = 0;
  std::string type;
  std::string request_id;
  std::string host_id;
  std::string device_id;
  std::vector<std::string> permissions;  // "viewer" and/or "controller"
  Json params;                           // null when absent; omitted when empty
};

// A device's request as the device sends it; the relay adds the host, the
// device and its permissions before it reaches the host as a Request.
struct DeviceRequest {
  int schema_version = kSchemaVersion;
  std::string type;
  std::string request_id;
  Json params;  // null when absent; omitted then
};

struct RemoteError {
  std::string code;     // snake case: "invalid_request"
  std::string message;  // English
};

struct Response {
  int schema_version = 0;
  std::string type;  // request type + ".result", or "relay.error"
  std::string request_id;
  Json result;                       // null when absent; omitted when empty
  std::optional<RemoteError> error;  // omitted when absent
};

// One event for the phones. The member names are those the session service
// and the stream manager have always used; schema_version and host_id are
// filled in by the relay connection when it sends the event.
struct Event {
  std::string type;
  std::string event_id;  // made by the publisher when empty
  std::string device_id;  // empty: every device
  std::string session_id;
  std::string subscription_id;
  uint64_t sequence = 0;  // omitted when 0
  std::string data;       // terminal bytes, possibly sealed; omitted when empty
  std::string enc;        // "v1" when data is sealed; omitted when empty
  Json payload;           // null when empty
  int64_t created_at_ms = 0;
  int schema_version = 0;
  std::string host_id;
};

// Publishes one event. Publishing is fire-and-forget for most callers: they
// ignore the returned error.
using Publisher = std::function<Status(const Event&)>;

Json RequestToJson(const Request& request);
Json DeviceRequestToJson(const DeviceRequest& request);
Json ResponseToJson(const Response& response);
Json EventToJson(const Event& event);
Json ErrorToJson(const RemoteError& error);

// Decoding from a JSON text (parsed with the shared parser) or value.
[[nodiscard]] Result<Request> DecodeRequest(std::string_view text);
[[nodiscard]] Result<Response> DecodeResponse(std::string_view text);
[[nodiscard]] Result<Event> DecodeEvent(std::string_view text);
[[nodiscard]] Result<Request> RequestFromJson(const Json& value);
[[nodiscard]] Result<Response> ResponseFromJson(const Json& value);
[[nodiscard]] Result<Event> EventFromJson(const Json& value);

// A "relay.error" response carrying `code` and `message`.
Response ErrorResponse(const std::string& request_id, std::string code, std::string message);

}  // namespace tiderun::proto
