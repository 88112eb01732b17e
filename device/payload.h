// What a device reads before it talks to the relay: the pairing payload that
// the host app shows as a QR code, and where the relay is (from a relay URL or
// the payload's compact form). Plain parsing, no I/O; device/transport.h does
// the talking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::device {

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

// The host app's pairing QR payload ("t" "lf1").
struct PairingPayload {
  std::string relay;          // "r"
  std::string host_id;        // "h": the host id without dashes
  std::string offer_id;       // "o"
  std::string claim_secret;   // "c"
  int64_t expires_at_ms = 0;  // "e"
  std::string e2ee_key;       // "k": the root key for end-to-end encryption, may be empty
  std::string host_name;      // "n"
};
// Errors: "invalid pairing payload: %s".
[[nodiscard]] Result<PairingPayload> ParsePairingPayload(std::string_view text);

}  // namespace tiderun::device
