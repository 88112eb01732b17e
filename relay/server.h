// The relay server: one io_context run by a few threads, a listener, and per
// connection an HTTP session that either answers the HTTP endpoints (api.h)
// or upgrades to a host or device WebSocket (hub.h). With a certificate and
// key every connection is TLS.
//
// Each connection runs on its own strand. Outbound messages wait in a bounded
// queue per connection (count and bytes); a connection that overflows its
// queue is closed with "outbound queue overflow", so a slow device never holds
// up its host or the other devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/api.h"
#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/store.h"

namespace tiderun::relay {

struct ServerOptions {
  std::string listen = "127.0.0.1:8780";  // "HOST:PORT" or "[V6]:PORT"; port 0 picks a free one
  std::string data_dir;                   // holds relay.db
  std::string tls_cert;                   // PEM files; both or neither
  std::string tls_key;
  int threads = 2;
  ApiOptions api;
  HubLimits hub;
  size_t device_queue_messages = 1024;
  size_t device_queue_bytes = 16 << 20;
  size_t host_queue_messages = 16384;
  size_t host_queue_bytes = 64 << 20;
  size_t max_http_body = 64 << 10;
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(10);
  // A connection that sends nothing for this long is closed; the relay pings
  // it halfway through.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // How long a closing connection may take to flush and finish the closing
  // handshake before its socket is torn down.
  std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
};

class Server {
 public:
  // Opens the database in the data directory (created 0700), binds the
  // listener and starts the threads. Errors: "listen on %s: %s",
  // "load TLS certificate: %s", and the store's.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();  // Stop()

  uint16_t port() const;
  // Closes the listener and every connection ("relay is stopping"), then ends
  // the threads. Idempotent.
  void Stop();
  // Blocks until SIGINT or SIGTERM, then stops.
  void WaitForSignal();

  Metrics& metrics();
  Store& store();
  Hub& hub();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiderun::relay
