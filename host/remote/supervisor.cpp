/*
 * Keeps one WebSocket connection to the relay alive and answers the requests that arrive on it.
 * Run validates the configuration, then repeats attempts with growing waits until its context
 * ends. An attempt dials, exchanges a hello, and then loops over messages from a reader thread and
 * heartbeat ticks; requests go to the handler and the responses back over the same connection.
 * Other threads can publish events while an attempt is active. Handler, status and active
 * connection are shared under one mutex, which is released before calls to the handler or the
 * network. HTTP requests to the relay take a separate path that needs no open connection.
 */
#include "host/remote/supervisor.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "host/remote/url.h"

namespace tiderun::remote {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;
constexpr auto kWriteLimit = 5s;
constexpr auto kRequestLimit = 20s;
// When 16 items wait, the reader blocks in Put and stops reading the socket, so a fast sender
// cannot grow memory without limit.
constexpr size_t kInboundCapacity = 16;

// Wall-clock time, for timestamps sent or shown; heartbeat scheduling uses Context::Clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unset variable and a blank one both give the empty string, so callers test only for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

// What the reader thread hands to the connection loop: a message or the
// read error that ended it.
using Inbound = std::variant<std::string, Error>;

// The bounded queue between the reader thread and the connection loop. Put
// waits for room and gives up once the queue is shut.
class InboundQueue {
 public:
  // False means that the queue was shut, also while waiting for room; the item is dropped and the
  // reader should stop.
  bool Put(Inbound item) {
    MutexLock lock(mu);
    room.Wait(lock, [&]() REQUIRES(mu) { return shut || items.size() < kInboundCapacity; });
    if (shut) return false;
    items.push_back(std::move(item));
    ready.NotifyAll();
    return true;
  }
  // Wakes both sides, as either may be waiting. It may run twice, from the cancel callback and
  // from the end of the attempt; the second call changes nothing.
  void Shut() {
    MutexLock lock(mu);
    shut = true;
    room.NotifyAll();
    ready.NotifyAll();
  }

  // Open to the connection loop, which locks it and waits on `ready` with a condition that also
  // looks at the run.
  Mutex mu;
  CondVar ready;  // an item arrived, or the run ended
  CondVar room;
  std::deque<Inbound> items GUARDED_BY(mu);
  bool shut GUARDED_BY(mu) = false;
};

bool IsWebSocketScheme(const std::string& scheme) { return scheme == "ws" || scheme == "wss"; }

}  // namespace

// URL and token are needed together; with either missing the result stays unconfigured. The public
// URL falls back to the relay URL.
ConfigFromEnv FromEnvironment() {
  ConfigFromEnv out;
  std::string url = Env("TIDERUN_RELAY_URL");
  std::string token = Env("TIDERUN_RELAY_HOST_TOKEN");
  if (url.empty() || token.empty()) return out;
  out.configured = true;
  out.config.URL = url;
  out.config.Token = token;
  out.config.PublicURL = Env("TIDERUN_RELAY_PUBLIC_URL");
  if (out.config.PublicURL.empty()) out.config.PublicURL = url;
  return out;
}

// Reports the first rule that fails. Problems with the public URL share one message, while those
// of the relay URL are told apart.
Status Validate(const Config& config) {
  auto url = remote::ParseURL(config.URL);
  if (!url) return FailWrap("invalid relay URL", url.error());
  if (!IsWebSocketScheme(url->scheme)) return Fail("relay URL must use ws or wss");
  if (url->host.empty()) return Fail("relay URL is missing a host");
  auto pub = remote::ParseURL(config.PublicURL);
  if (!pub || !IsWebSocketScheme(pub->scheme) || pub->host.empty()) {
    return Fail("public relay URL must use ws or wss");
  }
  if (config.Token.size() < 24) return Fail("relay host token must contain at least 24 characters");
  return {};
}

// Text that does not parse gives an empty string instead of the raw text.
std::string CleanURL(const std::string& text) {
  auto url = remote::ParseURL(text);
  return url ? url->Cleaned() : std::string();
}

std::shared_ptr<Supervisor> Supervisor::New(const std::string& host_id,
                                            const std::string& version) {
  auto env = FromEnvironment();
  SupervisorOptions options{
      .host_id = host_id,
      .version = version,
      .config = env.config,
      .enabled = env.configured,
  };
  if (std::string ms = Env("TIDERUN_RELAY_HEARTBEAT_MS"); !ms.empty()) {
    char* end = nullptr;
    long v = std::strtol(ms.c_str(), &end, 10);
    // The whole value must be a positive number: "500" is taken, while "500ms", "0" and "-5" leave
    // the default in place.
    if (end != nullptr && *end == '\0' && v > 0) options.heartbeat = std::chrono::milliseconds(v);
  }
  // For tests only: the whole reconnect schedule scaled to N milliseconds
  // (N, 2N, 4N, ... 32N), so a test can restart its relay many times.
  if (std::string ms = Env("TIDERUN_RELAY_RETRY_MS"); !ms.empty()) {
    char* end = nullptr;
    long v = std::strtol(ms.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v > 0 && v <= 1000) {
      options.retry_initial = std::chrono::milliseconds(v);
      // With N = 10 the limit is 300: waits run 10, 20, 40, 80, 160, 320, and since 320 is not
      // below 300 the doubling stops there.
      options.retry_double_below = options.retry_initial * 30;
    }
  }
  // Must be owned by a shared_ptr, because AsPublisher calls weak_from_this.
  return std::make_shared<Supervisor>(std::move(options));
}

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)), http_(options_.http) {
  // Filled in here so that Status() is meaningful before Run starts.
  status_.Configured = options_.enabled;
  if (options_.enabled) {
    status_.URL = CleanURL(options_.config.URL);
    status_.PublicURL = CleanURL(options_.config.PublicURL);
  }
}

Supervisor::~Supervisor() = default;

// HandleMessage fetches the handler for each request, so a new one takes effect from the next
// request on; a call under way keeps the old one alive.
void Supervisor::SetHandler(std::shared_ptr<Handler> handler) {
  MutexLock lock(mu_);
  handler_ = std::move(handler);
}

RelayStatus Supervisor::Status() const {
  MutexLock lock(mu_);
  return status_;
}

// Clears Connected, so whoever needs to know whether the connection had been up must ask before
// calling this. The old value selects the log wording.
void Supervisor::RecordFailure(const std::string& text) {
  bool was_connected;
  {
    MutexLock lock(mu_);
    was_connected = status_.Connected;
    status_.Connected = false;
    status_.LastError = text;
  }
  Logf("relay %s: %s", was_connected ? "connection lost" : "connection failed", text.c_str());
}

void Supervisor::Run(const Context& ctx) {
  if (!options_.enabled) return;
  // Not retried, since the options stay the same and would fail again.
  if (auto valid = Validate(options_.config); !valid) {
    RecordFailure(valid.error().text());
    return;
  }
  auto delay = options_.retry_initial;
  while (!ctx.Done()) {
    tiderun::Status ended = Attempt(ctx);
    // A requested stop is not a failure: it is neither recorded nor reported to the handler.
    if (ctx.Done()) return;
    // Attempt leaves Connected set if the relay had acknowledged the hello, so the handler hears
    // of a loss only after a real connection. This must come before RecordFailure, which clears
    // the flag.
    if (Status().Connected) {
      std::shared_ptr<Handler> handler;
      {
        MutexLock lock(mu_);
        // Copied so that the handler is called without the lock and may itself call methods that
        // take it.
        handler = handler_;
      }
      if (handler) handler->ConnectionLost();
    }
    RecordFailure(ended ? std::string("connection ended") : ended.error().text());
    if (options_.on_retry_wait) options_.on_retry_wait(delay);
    if (!ctx.SleepFor(delay)) return;
    if (delay < options_.retry_double_below) delay *= 2;
  }
}

// Each return is an error, even when the run was stopped; Run tells the cases apart by its
// context.
tiderun::Status Supervisor::Attempt(const Context& run) {
  remote::Headers headers{{"Authorization", {"Bearer " + options_.config.Token}}};
  auto dialed = remote::Conn::Dial(run.WithTimeout(kDialLimit), options_.config.URL, headers);
  if (!dialed) return Fail(dialed.error());
  std::shared_ptr<remote::Conn> conn = *dialed;

  auto queue_owner = std::make_shared<InboundQueue>();
  InboundQueue& queue = *queue_owner;
  // Ending the run ends a blocked read or write of this connection at once.
  // The callback may still run after the attempt has returned, so it holds
  // its own references.
  auto on_stop = run.OnCancel([conn, queue_owner] {
    conn->Abort();
    queue_owner->Shut();
  });
  std::jthread reader;
  // The way out of the attempt once dialed. Dropping active_ first makes Publish refuse new
  // events. The queue is shut and the connection closed before the join, because the reader may be
  // waiting in Put or in a read that has no time limit of its own.
  auto finish = [&](Error why) -> tiderun::Status {
    {
      MutexLock lock(mu_);
      if (active_ == conn) active_.reset();
    }
    queue.Shut();
    (void)conn->Close();
    if (reader.joinable()) reader.join();
    return Fail(std::move(why));
  };

  // One time limit covers both sending the hello and waiting for its answer.
  Context hello_ctx = run.WithTimeout(options_.hello_limit);
  Json hello = Json::object();
  hello["schemaVersion"] = proto::kSchemaVersion;
  hello["type"] = "host.hello";
  hello["requestId"] = "host-hello";
  hello["hostId"] = options_.host_id;
  hello["hostVersion"] = options_.version;
  if (auto st = conn->WriteText(hello_ctx, DumpJson(hello)); !st) return finish(st.error());
  auto answer = conn->ReadMessage(hello_ctx);
  if (!answer) return finish(answer.error());
  auto parsed = ParseJson(answer->data);
  if (!parsed) return finish(parsed.error().Wrap("decode relay acknowledgement"));
  int schema = 0;
  std::string type, error;
  JsonReader ack(*parsed);
  ack.Int("schemaVersion", schema).String("type", type).String("error", error);
  if (!ack.ok()) return finish(ack.status().error().Wrap("decode relay acknowledgement"));
  // The relay's own error text, when it sent one, is preferred over the general message.
  if (schema != proto::kSchemaVersion || type != "relay.ready") {
    return finish(Error(error.empty() ? kNotAcknowledged : error));
  }

  {
    // Set together, and only after the acknowledgement, so until then Publish fails with
    // kNotActive and a refused hello does not count as a connection.
    MutexLock lock(mu_);
    status_.Connected = true;
    status_.LastError.clear();
    status_.LastConnectedAtMs = NowMs();
    active_ = conn;
  }
  Logf("relay connected: %s", CleanURL(options_.config.URL).c_str());

  // Started after the hello exchange, so two threads do not read from the connection at once. It
  // holds shared references of its own.
  reader = std::jthread([queue_owner, conn] {
    while (true) {
      auto message = conn->ReadMessage(Context::Background());
      if (!message) {
        // The error queues behind messages already read, so those are answered before the attempt
        // ends.
        queue_owner->Put(message.error());
        return;
      }
      if (!queue_owner->Put(std::move(message->data))) return;
    }
  });

  auto next_tick = Context::Clock::now() + options_.heartbeat;
  while (true) {
    std::optional<Inbound> item;
    bool tick = false;
    bool stopped = false;
    {
      MutexLock lock(queue.mu);
      auto until = next_tick;
      // Waits until the earlier of heartbeat and run deadline, so a deadline is noticed without a
      // message arriving.
      if (auto d = run.Deadline(); d && *d < until) until = *d;
      queue.ready.WaitUntil(
          lock, until, [&]() REQUIRES(queue.mu) { return !queue.items.empty() || run.Done(); });
      // Stop goes before messages and messages before heartbeats; a due heartbeat waits until the
      // queue is empty.
      if (run.Done()) {
        stopped = true;
      } else if (!queue.items.empty()) {
        item = std::move(queue.items.front());
        queue.items.pop_front();
        queue.room.NotifyAll();
      } else if (Context::Clock::now() >= next_tick) {
        // Missed ticks are skipped, not made up. With a 10 s heartbeat due at 10 and the clock at
        // 35, one beat is sent and the next is due at 40.
        tick = true;
        while (next_tick <= Context::Clock::now()) next_tick += options_.heartbeat;
      }
    }
    // Called outside the block above because finish shuts the queue, which takes the same mutex.
    if (stopped) return finish(run.Err());
    if (tick) {
      Json beat = Json::object();
      beat["schemaVersion"] = proto::kSchemaVersion;
      beat["type"] = "host.heartbeat";
      beat["hostId"] = options_.host_id;
      beat["sentAtMs"] = NowMs();
      if (auto st = conn->WriteText(Context::Background().WithTimeout(kWriteLimit),
                                    DumpJson(beat));
          !st) {
        return finish(st.error());
      }
      continue;
    }
    // The wait can end with nothing to do, for instance on a spurious wake-up near the tick.
    if (!item) continue;
    if (auto* failed = std::get_if<Error>(&*item)) return finish(*failed);
    // Requests run one at a time on this thread, so while a handler works no heartbeat is sent and
    // later messages stay queued.
    proto::Response response = HandleMessage(run, std::get<std::string>(*item));
    // The write has its own limit instead of the run's context; a cancelled run ends it through
    // the Abort in on_stop.
    if (auto st = conn->WriteText(Context::Background().WithTimeout(kWriteLimit),
                                  DumpJson(proto::ResponseToJson(response)));
        !st) {
      return finish(st.error());
    }
  }
}

proto::Response Supervisor::HandleMessage(const Context& run, const std::string& text) {
  auto parsed = ParseJson(text);
  std::string request_id;
  if (parsed) {
    // Read separately from the full decoding, so that even a rejected envelope is answered with
    // its id where that is readable, else with an empty one.
    if (const Json* id = FindMember(*parsed, "requestId"); id != nullptr && id->is_string()) {
      request_id = id->get<std::string>();
    }
  }
  Result<proto::Request> request =
      parsed ? proto::RequestFromJson(*parsed) : Result<proto::Request>(Fail(parsed.error()));
  if (!request || request->schema_version != proto::kSchemaVersion ||
      request->request_id.empty()) {
    return proto::ErrorResponse(request_id, "invalid_request", "invalid device request envelope");
  }
  if (request->host_id != options_.host_id) {
    return proto::ErrorResponse(request->request_id, "host_mismatch",
                               "device request was routed to the wrong host");
  }
  std::shared_ptr<Handler> handler;
  {
    MutexLock lock(mu_);
    handler = handler_;
  }
  if (!handler) {
    return proto::ErrorResponse(request->request_id, "handler_unavailable",
                               "Mac Host has no remote request handler");
  }
  proto::Response response =
      handler->HandleRemote(run.WithTimeout(kRequestLimit), *request, AsPublisher());
  // The schema version is overwritten, while id and type are filled in only if the handler left
  // them empty: "terminal.subscribe" becomes "terminal.subscribe.result".
  response.schema_version = proto::kSchemaVersion;
  if (response.request_id.empty()) response.request_id = request->request_id;
  if (response.type.empty()) response.type = request->type + ".result";
  return response;
}

tiderun::Status Supervisor::Publish(const proto::Event& event) {
  std::shared_ptr<remote::Conn> conn;
  {
    MutexLock lock(mu_);
    // Holding a reference lets the write happen outside the lock, so a slow one does not block
    // Status or the end of the attempt. Writes can therefore come from publishing threads as well
    // as from the connection loop.
    conn = active_;
  }
  if (!conn) return Fail(kNotActive);
  proto::Event e = event;
  // Version and host id are forced on the copy; time and event id are kept when the caller set
  // them.
  e.schema_version = proto::kSchemaVersion;
  e.host_id = options_.host_id;
  if (e.created_at_ms == 0) e.created_at_ms = NowMs();
  if (e.event_id.empty()) {
    auto id = RandomHex(12);
    if (!id) return Fail(id.error());
    e.event_id = *id;
  }
  return conn->WriteText(Context::Background().WithTimeout(kWriteLimit),
                         DumpJson(proto::EventToJson(e)));
}

proto::Publisher Supervisor::AsPublisher() {
  // A weak reference, so a handler that stores the publisher does not keep the supervisor alive,
  // nor form a cycle with handler_. Once the supervisor is gone, publishing fails with kNotActive.
  std::weak_ptr<Supervisor> self = weak_from_this();
  return [self](const proto::Event& event) -> tiderun::Status {
    auto s = self.lock();
    if (!s) return Fail(kNotActive);
    return s->Publish(event);
  };
}

tiderun::Status Supervisor::HostRequest(const Context& ctx, const std::string& method,
                                        const std::string& path, const Json* body,
                                        Json* reply) {
  if (!options_.enabled) return Fail(kNotConfigured);
  auto url = remote::ParseURL(options_.config.URL);
  std::string scheme;
  if (url && url->scheme == "ws") scheme = "http";
  if (url && url->scheme == "wss") scheme = "https";
  // Also catches a URL that did not parse, which is why `url` can be used below without another
  // check.
  if (scheme.empty()) return Fail("unsupported relay URL scheme");
  std::string target = scheme + "://" + url->host + path;

  std::vector<std::string> headers{
      "Authorization: Bearer " + options_.config.Token,
      "X-Tiderun-Host-ID: " + options_.host_id,
      "Accept: application/json",
  };
  std::string encoded;
  if (body != nullptr) {
    encoded = DumpJson(*body);
    headers.push_back("Content-Type: application/json");
  }
  for (const auto& h : headers) {
    // A line break in the token or host id would begin another header line.
    if (h.find_first_of("\r\n") != std::string::npos) return Fail("invalid relay request header");
  }
  // A null pointer means no body at all, which differs from an empty one.
  auto got = http_.Do(ctx, method, target, headers, body != nullptr ? &encoded : nullptr);
  if (!got) return Fail(got.error());
  if (got->status >= 200 && got->status <= 299) {
    // Without `reply` the body is not parsed, so a 2xx answer that is not JSON still succeeds.
    if (reply == nullptr) return {};
    auto decoded = ParseJson(got->body);
    if (!decoded) return FailWrap("decode relay response", decoded.error());
    *reply = std::move(*decoded);
    return {};
  }
  std::string reason;
  if (auto decoded = ParseJson(got->body); decoded && decoded->is_object()) {
    if (const Json* e = FindMember(*decoded, "error"); e != nullptr && e->is_string()) {
      reason = e->get<std::string>();
    }
  }
  if (reason.empty()) reason = TrimSpace(got->body);
  if (reason.empty()) reason = got->status_line;
  return Fail("relay request failed: " + reason);
}

}  // namespace tiderun::remote
