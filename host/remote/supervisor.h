// The relay supervisor: keeps the host connected to the relay service over
// one WebSocket, hands every device request to the remote handler and writes
// back its answer, sends the events the rest of the daemon publishes, and
// keeps the relay status the host status shows. It also carries the relay
// configuration and the HTTP client of the pairing operations (HostRequest).
//
// The connection: the host sends "host.hello" and waits up to 10 seconds for
// "relay.ready"; then every relay message is a device request, answered in
// order of arrival, one at a time, and every 20 seconds a "host.heartbeat"
// goes out. A failed attempt is retried after 1, 2, 4, 8, 16 and then 32
// seconds for every later attempt; the delay is never reset.
//
// Threads: Run runs on one background thread for the life of the daemon;
// each connection adds one reader thread feeding an inbound queue of 16.
// Publish, Status, SetHandler and HostRequest may be called from any thread.
// mu_ guards status_, handler_ and active_ and is never held across network
// operations. Frames from different threads never interleave: the
// connection serialises whole frames.
//
// Secrets: the host token and any user information of the relay URL never
// appear in logs, in the status or in error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "host/remote/http.h"
#include "host/remote/websocket.h"
#include "proto/envelope.h"

namespace tiderun::remote {

// Texts of the failures that originate here.
inline constexpr char kNotActive[] = "relay connection is not active";
inline constexpr char kNotAcknowledged[] = "relay did not acknowledge host connection";
inline constexpr char kNotConfigured[] = "relay is not configured";

struct Config {
  std::string URL;        // the relay WebSocket URL
  std::string PublicURL;  // shown as relayPublicUrl; defaults to URL
  std::string Token;      // the host token
};

struct ConfigFromEnv {
  Config config;
  bool configured = false;
};

// Reads TIDERUN_RELAY_URL, TIDERUN_RELAY_HOST_TOKEN and
// TIDERUN_RELAY_PUBLIC_URL, trimmed. Not configured (and an empty Config)
// unless both the URL and the token are given.
ConfigFromEnv FromEnvironment();

// Checks, in order: the URL parses ("invalid relay URL: %w"), uses ws or wss
// ("relay URL must use ws or wss"), has a host ("relay URL is missing a
// host"); the public URL parses, uses ws or wss and has a host ("public relay
// URL must use ws or wss"); the token has at least 24 bytes ("relay host
// token must contain at least 24 characters").
[[nodiscard]] Status Validate(const Config& config);

// The URL without user information, query and fragment; empty when it does
// not parse.
std::string CleanURL(const std::string& url);

struct RelayStatus {
  bool Configured = false;
  bool Connected = false;
  std::string URL;        // cleaned; empty when not configured
  std::string PublicURL;  // cleaned; empty when not configured
  std::string LastError;  // empty after a successful connection
  int64_t LastConnectedAtMs = 0;
};

// The remote request handler: answers one device request. Installed once the
// daemon has one; until then requests get "handler_unavailable".
class Handler {
 public:
  virtual ~Handler() = default;
  // Called with the supervisor's context limited to 20 seconds, the request
  // and the supervisor as publisher. Returns exactly one response.
  virtual proto::Response HandleRemote(const Context& ctx, const proto::Request& request,
                                      const proto::Publisher& publisher) = 0;
  // An established relay connection has ended. The relay cannot tell the
  // host about devices that leave while it is away (nor does a restarted
  // relay know them), so whatever the devices held through it is stale.
  // Called on the supervisor's thread before the next attempt.
  virtual void ConnectionLost() {}
};

struct SupervisorOptions {
  std::string host_id;  // the store's Mac device identifier
  std::string version;  // the host's version text
  Config config;
  bool enabled = false;  // configuration complete
  // Timings of the connection. Tests shorten them; the daemon keeps these.
  std::chrono::milliseconds heartbeat{20000};
  std::chrono::milliseconds retry_initial{1000};
  // The delay doubles while it is below this: 1, 2, 4, 8, 16, 32, 32...
  std::chrono::milliseconds retry_double_below{30000};
  // How long the relay has to answer the hello.
  std::chrono::milliseconds hello_limit{10000};
  // Told each retry delay before the wait, for tests.
  std::function<void(std::chrono::milliseconds)> on_retry_wait;
  HttpOptions http;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Builds the supervisor from the environment (FromEnvironment).
  // TIDERUN_RELAY_HEARTBEAT_MS, for tests only, shortens the heartbeat
  // interval of the daemon under test; TIDERUN_RELAY_RETRY_MS (1 to 1000),
  // also for tests only, scales the reconnect schedule to N, 2N, ... 32N ms.
  static std::shared_ptr<Supervisor> New(const std::string& host_id, const std::string& version);

  explicit Supervisor(SupervisorOptions options);
  ~Supervisor();

  void SetHandler(std::shared_ptr<Handler> handler);
  // A copy of the relay status.
  RelayStatus Status() const;

  // Keeps the connection up until `ctx` ends. Returns at once when not
  // configured; records the error and returns when the configuration is
  // invalid. Ending `ctx` ends the current attempt at once and leaves the
  // status as it was.
  void Run(const Context& ctx);

  // Sends one event on the active connection within 5 seconds. Fills in the
  // schema version, host id, creation time (when 0) and event id (when
  // empty). Fails with "relay connection is not active" when there is none;
  // the event is not kept.
  [[nodiscard]] tiderun::Status Publish(const proto::Event& event);
  // Publish bound to this supervisor, for the session service and the
  // streams.
  proto::Publisher AsPublisher();

  // One request to the relay's HTTP endpoints: `path` joined to the relay's
  // http(s) base, the host's credentials and identity in the headers, `body`
  // (when given) as JSON. On a 2xx status the reply is decoded into `reply`
  // when given ("decode relay response: %w"); other statuses fail with
  // "relay request failed: %s" (the reply's `error`, else its trimmed body,
  // else the status line).
  [[nodiscard]] tiderun::Status HostRequest(const Context& ctx, const std::string& method,
                                            const std::string& path, const Json* body,
                                            Json* reply);

  const std::string& host_id() const { return options_.host_id; }
  bool enabled() const { return options_.enabled; }

 private:
  // One connection attempt; always ends with the reason it ended.
  tiderun::Status Attempt(const Context& run);
  // The answer to one inbound message.
  proto::Response HandleMessage(const Context& run, const std::string& text);
  void RecordFailure(const std::string& text);

  // Constant after construction.
  const SupervisorOptions options_;
  HttpClient http_;

  mutable Mutex mu_;
  RelayStatus status_ GUARDED_BY(mu_);
  std::shared_ptr<Handler> handler_ GUARDED_BY(mu_);
  std::shared_ptr<remote::Conn> active_ GUARDED_BY(mu_);
};

}  // namespace tiderun::remote
