// Client side of the relay for devices, tests and tools: the pairing payload
// that the host app shows as a QR code, where a device finds the relay from
// it, claiming an offer and waiting for the host's decision, and the device
// WebSocket (hello with the device token, requests, responses and events).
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

namespace tiderun::device {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where the relay is: TLS or not, host and port.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // of a WebSocket URL; unused for the device endpoints
};

// A ws, wss, http or https URL without user information. Errors: "invalid
// relay URL: " and what is wrong; they never repeat the URL, which may hold a
// secret.
[[nodiscard]] Result<Endpoint> ParseRelayUrl(std::string_view url);

// The relay of a pairing payload's "r": a bare "HOST[:PORT]" stands for
// wss://HOST[:PORT]/v1/host (the app writes that form compactly), anything
// else is the relay URL as configured. The device endpoints sit on the same
// scheme, host and port; the URL's path is not used.
[[nodiscard]] Result<Endpoint> EndpointFromPayloadRelay(std::string_view r);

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

// The host app's pairing QR payload ("t" "lf1").
struct PairingPayload {
  std::string relay;         // "r"
  std::string host_id;       // "h": the host id without dashes
  std::string offer_id;      // "o"
  std::string claim_secret;  // "c"
  int64_t expires_at_ms = 0;  // "e"
  std::string e2ee_key;      // "k": the root key for end-to-end encryption, may be empty
  std::string host_name;     // "n"
};
// Errors: "invalid pairing payload: %s".
[[nodiscard]] Result<PairingPayload> ParsePairingPayload(std::string_view text);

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
