// Client side of the relay for devices, tests and tools: claiming the offer of
// a pairing payload (device/payload.h) and waiting for the host's decision,
// and the device WebSocket (hello with the device token, requests, responses
// and events).
// relay/PROTOCOL.md describes the exchanges.
//
// Also the plain building blocks the tests use for the host side: a blocking
// WebSocket client with extra upgrade headers, and one-shot HTTP requests.
//
// Everything here blocks the calling thread, with a time limit on every call.
// One object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "device/payload.h"

namespace tiderun::device {

using Headers = std::vector<std::pair<std::string, std::string>>;

// TLS settings of a client: the system's trust store, plus a CA file when
// given (a self-signed relay).
struct ClientOptions {
  std::string ca_file;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct HttpReply {
  int status = 0;
  std::string body;
  // The JSON `error` text of the body, else the trimmed body, else "HTTP <status>".
  std::string Reason() const;
};

// One HTTP/1.1 request on a new connection. Transport errors only; any status
// is a reply.
[[nodiscard]] Result<HttpReply> HttpCall(const Endpoint& endpoint, const std::string& method,
                                         const std::string& target, const Headers& headers,
                                         const std::string& body, const ClientOptions& options = {});

// A WebSocket client connection.
class WsClient {
 public:
  virtual ~WsClient() = default;
  // Connects to endpoint.host:port and upgrades at `path` with the extra
  // headers. A refused upgrade fails with "websocket upgrade refused: HTTP
  // <status>: <body>".
  [[nodiscard]] static Result<std::unique_ptr<WsClient>> Connect(const Endpoint& endpoint,
                                                                 const std::string& path,
                                                                 const Headers& headers,
                                                                 const ClientOptions& options = {});
  // Sends one text message.
  [[nodiscard]] virtual Status Send(std::string_view text) = 0;
  // The next text message. Errors: "timed out waiting for a message" (the
  // connection stays usable), "connection closed: <code> <reason>".
  [[nodiscard]] virtual Result<std::string> Receive(std::chrono::milliseconds timeout) = 0;
  // Close code and reason of a connection the peer closed (0 and empty before).
  virtual uint16_t close_code() const = 0;
  virtual std::string close_reason() const = 0;
  // Sends a close frame and waits briefly for the peer's.
  virtual void Close() = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void Abort() = 0;
};

struct ClaimParams {
  std::string device_name;
  std::string public_key;  // standard base64 of the 32-byte Ed25519 public key
  std::string e2ee = "v1";
};

struct PendingClaim {
  std::string claim_id;
  std::string device_token;  // valid once the host approves
  int64_t expires_at_ms = 0;
};

// What a paired device keeps.
struct DeviceCredentials {
  std::string relay;  // the payload's "r"
  std::string host_id;
  std::string device_id;
  std::string device_token;
  std::vector<std::string> permissions;
  std::string e2ee_key;
};

// Claims the payload's offer. Errors: "relay request failed: <reason>".
[[nodiscard]] Result<PendingClaim> ClaimOffer(const PairingPayload& payload, const ClaimParams& params,
                                              const ClientOptions& options = {});
// Polls the claim until the host decides. Errors: "pairing was denied",
// "pairing offer has expired", "timed out waiting for the host's decision".
[[nodiscard]] Result<DeviceCredentials> WaitForApproval(const PairingPayload& payload, const PendingClaim& claim,
                                                        std::chrono::milliseconds timeout,
                                                        const ClientOptions& options = {},
                                                        std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// A device's connection to its host through the relay.
class DeviceConnection {
 public:
  // Connects to /v1/device, sends the hello and waits for "relay.ready".
  // Errors: "relay refused the device: <message>" and the transport's.
  [[nodiscard]] static Result<std::unique_ptr<DeviceConnection>> Open(const DeviceCredentials& credentials,
                                                                      const ClientOptions& options = {});

  // The relay's ready message (deviceId, hostId, permissions, hostOnline).
  const Json& ready() const { return ready_; }

  // Sends a request; returns its request id ("d1", "d2", ...).
  [[nodiscard]] Result<std::string> Send(const std::string& type, const Json& params = Json());
  // Sends a request and waits for the message with its request id; messages
  // that arrive meanwhile are kept for Receive.
  [[nodiscard]] Result<Json> Call(const std::string& type, const Json& params = Json(),
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message (response, event or relay notice).
  [[nodiscard]] Result<Json> Receive(std::chrono::milliseconds timeout);

  WsClient& socket() { return *ws_; }

 private:
  std::unique_ptr<WsClient> ws_;
  Json ready_;
  uint64_t next_id_ = 1;
  std::deque<Json> kept_;
};

}  // namespace tiderun::device
