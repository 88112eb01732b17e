/*
 * Carries a device's traffic to the relay: short HTTP calls for pairing and a WebSocket for
 * everything after it. ClaimOffer obtains a claim and its token, WaitForApproval polls until the
 * host decides and returns credentials, and DeviceConnection::Open uses those to introduce the
 * device before requests flow. Underneath, asynchronous Boost operations are made to block by
 * RunUntil, which drives an io_context until a flag is set or time runs out. There is no
 * background thread and no lock: completion handlers run only while some call is inside RunUntil.
 */
#include "device/transport.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>
#include <type_traits>

#include "base/strings.h"
#include "proto/envelope.h"

namespace tiderun::device {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string Str(beast::string_view view) { return std::string(view.data(), view.size()); }

// The port is named only when it isn't the scheme's default, and an IPv6 address regains its
// brackets: "::1" with TLS and port 443 gives "[::1]", while "relay" without TLS on 8080 gives
// "relay:8080".
std::string HostHeader(const Endpoint& e) {
  bool v6 = e.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + e.host + "]" : e.host;
  bool default_port = (e.tls && e.port == "443") || (!e.tls && e.port == "80");
  return default_port ? host : host + ":" + e.port;
}

// Percent-encodes all but the URL's unreserved characters, so an id can't add path segments or a
// query: "a/b" becomes "a%2Fb". Going through unsigned char keeps each escape at two digits.
std::string PathEscape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : Sprintf("%%%02X", c);
  }
  return out;
}

Result<std::unique_ptr<ssl::context>> MakeTlsContext(const ClientOptions& options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!options.ca_file.empty()) ctx->load_verify_file(options.ca_file, ec);
  if (ec) return Fail("load TLS trust: " + ec.message());
  // Turns on checking of the certificate chain; the match with the host name is added for each
  // connection in ConnectStream.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Runs the io_context until `done` or the deadline; false on time-out.
template <class Pred>
bool RunUntil(net::io_context& ioc, Pred done, Clock::time_point deadline) {
  // done is tested before the clock, so an operation that finished just past the deadline still
  // counts as finished.
  while (!done()) {
    // An io_context that ran out of work stays stopped, and would return at once without running
    // new operations, until it is restarted.
    if (ioc.stopped()) ioc.restart();
    auto now = Clock::now();
    if (now >= deadline) return false;
    ioc.run_one_for(deadline - now);
  }
  return true;
}

// Connects the lowest layer and, for TLS, does the handshake with the host
// name checked.
template <class Stream>
Status ConnectStream(net::io_context& ioc, Stream& stream, const Endpoint& endpoint,
                     Clock::time_point deadline) {
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(endpoint.host, endpoint.port, ec);
  if (ec) return Fail(Sprintf("resolve %s: %s", endpoint.host.c_str(), ec.message().c_str()));
  auto& lowest = beast::get_lowest_layer(stream);
  // This deadline belongs to the stream and also covers later operations on it, including the TLS
  // handshake and the HTTP exchange, until it is changed.
  lowest.expires_at(deadline);
  bool done = false;
  lowest.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  // The stream's own timer fires at the deadline and completes the operation with an error. The
  // extra second gives that completion time to arrive, so "timed out" from here is the second line
  // of defence.
  if (!RunUntil(
          ioc, [&] { return done; }, deadline + std::chrono::seconds(1)) ||
      ec) {
    return Fail(Sprintf("connect to %s:%s: %s", endpoint.host.c_str(), endpoint.port.c_str(),
                        done ? ec.message().c_str() : "timed out"));
  }
  beast::error_code ignored;
  // Turns off Nagle's delay so that small messages, such as single keystrokes, go out at once. A
  // failure costs only speed, so it is ignored.
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The name goes into the handshake (SNI) so that a server with several certificates can pick
    // the right one; it has to be set before the handshake starts.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
      return Fail("TLS: cannot set the server name");
    }
    // Without this, a valid certificate for some other host would be accepted.
    stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(
            ioc, [&] { return done; }, deadline + std::chrono::seconds(1)) ||
        ec) {
      return Fail(Sprintf("TLS handshake with %s: %s", endpoint.host.c_str(),
                          done ? ec.message().c_str() : "timed out"));
    }
  }
  return {};
}

// Makes one request on a connection of its own. A single deadline, taken at the start, covers
// connecting, sending and reading together. HTTP error statuses are returned as replies; only a
// failure to get a reply is an error.
template <class Stream>
Result<HttpReply> HttpCallOn(const Endpoint& endpoint, const std::string& method,
                             const std::string& target, const Headers& headers,
                             const std::string& body, const ClientOptions& options) {
  // Declared before the TLS context and the stream, which depend on it, so that it is destroyed
  // after them.
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  auto deadline = Clock::now() + options.timeout;
  auto stream = [&]() -> std::unique_ptr<Stream> {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return std::make_unique<Stream>(beast::tcp_stream(ioc), *tls);
    } else {
      return std::make_unique<Stream>(ioc);
    }
  };
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto ctx = MakeTlsContext(options);
    if (!ctx) return Fail(ctx.error());
    tls = std::move(*ctx);
  }
  auto s = stream();
  if (auto c = ConnectStream(ioc, *s, endpoint, deadline); !c) return Fail(c.error());
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, HostHeader(endpoint));
  request.set(http::field::accept, "application/json");
  // Set after Host and Accept, so a caller's header of the same name replaces them; with a body,
  // Content-Type is set later still and wins over the caller's.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Works out Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  beast::error_code ec;
  bool done = false;
  http::async_write(*s, request, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          ioc, [&] { return done; }, deadline + std::chrono::seconds(1)) ||
      ec) {
    return Fail("send HTTP request: " + (done ? ec.message() : std::string("timed out")));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replies with a body over 4 MiB fail instead of filling memory.
  parser.body_limit(4 << 20);
  done = false;
  http::async_read(*s, buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          ioc, [&] { return done; }, deadline + std::chrono::seconds(1)) ||
      ec) {
    return Fail("read HTTP reply: " + (done ? ec.message() : std::string("timed out")));
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*s).socket().shutdown(tcp::socket::shutdown_both, ignored);
  return HttpReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// A WebSocket that looks synchronous from outside. At most one read is outstanding, and it may
// outlive the Receive that began it: a time-out leaves it pending, and a later Send or Receive can
// complete it into inbox_. Once failed_ is set the io_context isn't run again, so handlers still
// holding references to a finished call's locals never run.
template <class Stream>
class WsClientImpl : public WsClient {
 public:
  explicit WsClientImpl(std::unique_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(MakeStream()) {}

  Status Open(const Endpoint& endpoint, const std::string& path, const Headers& headers,
              const ClientOptions& options) {
    auto deadline = Clock::now() + options.timeout;
    // The WebSocket's next layer is the TCP or TLS stream itself, so the connection is made on it
    // before the upgrade.
    if (auto s = ConnectStream(ioc_, ws_.next_layer(), endpoint, deadline); !s) return s;
    // headers is captured by value because the stream keeps the decorator beyond this call.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // Messages may be up to 64 MiB; a larger one makes the read fail.
    ws_.read_message_max(64 << 20);
    websocket::response_type response;
    beast::error_code ec;
    bool done = false;
    ws_.async_handshake(response, HostHeader(endpoint), path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(
            ioc_, [&] { return done; }, deadline + std::chrono::seconds(1))) {
      Abort();
      return Fail("websocket upgrade: timed out");
    }
    if (ec) {
      // The server answered with ordinary HTTP instead of upgrading, so its status and body say
      // more than the error code would.
      if (ec == websocket::error::upgrade_declined) {
        return Fail(Sprintf("websocket upgrade refused: HTTP %u: %s", response.result_int(),
                            std::string(TrimSpace(response.body())).c_str()));
      }
      return Fail("websocket upgrade: " + ec.message());
    }
    // Lifts the connect deadline; left in place it would cut off a healthy connection once that
    // moment passed.
    beast::get_lowest_layer(ws_).expires_never();
    // Each message goes out as one frame instead of being split into pieces.
    ws_.auto_fragment(false);
    return {};
  }

  Status Send(std::string_view text) override {
    if (failed_) return Fail(ClosedText());
    beast::error_code ec;
    bool done = false;
    ws_.text(true);
    // The buffer only points at the caller's text, which stays valid because this call waits for
    // the write to end. A read left pending may finish during the wait; its message goes to
    // inbox_.
    ws_.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(
            ioc_, [&] { return done; }, Clock::now() + std::chrono::seconds(30))) {
      // A write stopped halfway leaves the stream unusable, so the connection is given up.
      Abort();
      return Fail("send: timed out");
    }
    if (ec) return Fail("send: " + ec.message());
    return {};
  }

  Result<std::string> Receive(std::chrono::milliseconds timeout) override {
    if (inbox_.empty() && !failed_) {
      // Does nothing when an earlier Receive timed out and left its read pending; the wait then
      // simply resumes that read, and no message is lost.
      StartRead();
      RunUntil(
          ioc_, [&] { return !inbox_.empty() || failed_; }, Clock::now() + timeout);
    }
    // Looked at before failed_, so a message that arrived before the connection broke is still
    // delivered.
    if (!inbox_.empty()) {
      std::string text = std::move(inbox_.front());
      inbox_.pop_front();
      return text;
    }
    if (failed_) return Fail(ClosedText());
    return Fail("timed out waiting for a message");
  }

  uint16_t close_code() const override { return close_code_; }
  std::string close_reason() const override { return close_reason_; }

  void Close() override {
    if (failed_) return;
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    // Waits for the pending read as well as the close, since the read's handler writes to this
    // object. A peer that doesn't answer within two seconds is cut off.
    if (!RunUntil(
            ioc_, [&] { return done && !reading_; }, Clock::now() + std::chrono::seconds(2)))
      Abort();
    failed_ = true;
  }

  void Abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    failed_ = true;
  }

 private:
  // Uses tls_ and ioc_ while the object is still being built, so both have to be declared before
  // ws_.
  websocket::stream<Stream> MakeStream() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return websocket::stream<Stream>(ioc_, *tls_);
    } else {
      return websocket::stream<Stream>(ioc_);
    }
  }

  void StartRead() {
    // Beast allows only one read at a time on a WebSocket stream.
    if (reading_ || failed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        failed_ = true;
        // An orderly close brings a code and a reason from the peer; other failures have only the
        // error's text.
        if (ec == websocket::error::closed) {
          close_code_ = static_cast<uint16_t>(ws_.reason().code);
          close_reason_ = Str(ws_.reason().reason);
        } else {
          error_ = ec.message();
        }
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      // The next read appends to the buffer, so the old message has to be emptied out first.
      buffer_.clear();
    });
  }

  std::string ClosedText() const {
    // The peer's code and reason come first; failing that, the last read error, and plain "closed"
    // after a local Close or Abort.
    if (close_code_ != 0)
      return Sprintf("connection closed: %u %s", close_code_, close_reason_.c_str());
    return "connection closed: " + (error_.empty() ? std::string("closed") : error_);
  }

  // The order of these three matters: ws_ uses the other two, and members are destroyed in reverse
  // order.
  net::io_context ioc_;
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  bool reading_ = false;
  // Final once set: sending fails, no new read starts, and Receive only hands out what inbox_
  // still holds.
  bool failed_ = false;
  uint16_t close_code_ = 0;
  std::string close_reason_;
  std::string error_;
};

// An absent member and one of another type both give an empty string, so callers test for
// emptiness alone.
std::string StringMember(const Json& object, std::string_view key) {
  const Json* m = FindMember(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

// Prefers the "error" string of a JSON object, then the trimmed body, then the status:
// {"error":"gone"} gives "gone", and an empty 502 reply gives "HTTP 502".
std::string HttpReply::Reason() const {
  auto parsed = ParseJson(body);
  if (parsed && parsed->is_object()) {
    std::string error = StringMember(*parsed, "error");
    if (!error.empty()) return error;
  }
  std::string trimmed(TrimSpace(body));
  if (!trimmed.empty()) return trimmed;
  return Sprintf("HTTP %d", status);
}

Result<HttpReply> HttpCall(const Endpoint& endpoint, const std::string& method,
                           const std::string& target, const Headers& headers,
                           const std::string& body, const ClientOptions& options) {
  if (endpoint.tls) return HttpCallOn<TlsStream>(endpoint, method, target, headers, body, options);
  return HttpCallOn<PlainStream>(endpoint, method, target, headers, body, options);
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(const Endpoint& endpoint,
                                                    const std::string& path, const Headers& headers,
                                                    const ClientOptions& options) {
  if (endpoint.tls) {
    auto ctx = MakeTlsContext(options);
    if (!ctx) return Fail(ctx.error());
    auto client = std::make_unique<WsClientImpl<TlsStream>>(std::move(*ctx));
    if (auto s = client->Open(endpoint, path, headers, options); !s) return Fail(s.error());
    return std::unique_ptr<WsClient>(std::move(client));
  }
  auto client = std::make_unique<WsClientImpl<PlainStream>>(nullptr);
  if (auto s = client->Open(endpoint, path, headers, options); !s) return Fail(s.error());
  return std::unique_ptr<WsClient>(std::move(client));
}

// Trades the payload's one offer for a claim id and a device token. The token is already in hand
// before the host has decided; WaitForApproval uses it to ask for the decision and then puts it in
// the credentials.
Result<PendingClaim> ClaimOffer(const PairingPayload& payload, const ClaimParams& params,
                                const ClientOptions& options) {
  auto endpoint = EndpointFromPayloadRelay(payload.relay);
  if (!endpoint) return Fail(endpoint.error());
  Json body;
  body["offerId"] = payload.offer_id;
  body["claimSecret"] = payload.claim_secret;
  body["hostId"] = payload.host_id;
  body["deviceName"] = params.device_name;
  body["devicePublicKey"] = params.public_key;
  PutIfNotEmpty(body, "e2ee", params.e2ee);
  auto reply = HttpCall(*endpoint, "POST", "/v1/pairing/claims", {}, DumpJson(body), options);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return Fail("relay request failed: " + reply->Reason());
  auto parsed = ParseJson(reply->body);
  if (!parsed) return Fail("decode relay response: " + parsed.error().text());
  PendingClaim claim;
  JsonReader reader(*parsed);
  reader.String("claimId", claim.claim_id)
      .String("deviceToken", claim.device_token)
      .Int64("expiresAtMs", claim.expires_at_ms);
  // Both values are needed to poll for the decision, so a reply without either is useless even
  // when its JSON is well formed.
  if (!reader.ok() || claim.claim_id.empty() || claim.device_token.empty()) {
    return Fail("decode relay response: no claim");
  }
  return claim;
}

// Asks at once, then after every poll interval. With a timeout of 10 s, a poll of 3 s and quick
// replies, it asks at 0, 3, 6 and 9 s and then gives up. A request under way follows
// options.timeout, not this deadline.
Result<DeviceCredentials> WaitForApproval(const PairingPayload& payload, const PendingClaim& claim,
                                          std::chrono::milliseconds timeout,
                                          const ClientOptions& options,
                                          std::chrono::milliseconds poll) {
  auto endpoint = EndpointFromPayloadRelay(payload.relay);
  if (!endpoint) return Fail(endpoint.error());
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto reply = HttpCall(*endpoint, "GET", "/v1/pairing/claims/" + PathEscape(claim.claim_id),
                          {{"Authorization", "Bearer " + claim.device_token}}, "", options);
    if (!reply) return Fail(reply.error());
    if (reply->status == 429) {
      // Slowed down by the relay: try again after the poll interval.
    } else if (reply->status < 200 || reply->status > 299) {
      return Fail("relay request failed: " + reply->Reason());
    } else {
      auto parsed = ParseJson(reply->body);
      if (!parsed) return Fail("decode relay response: " + parsed.error().text());
      std::string status;
      DeviceCredentials creds;
      JsonReader reader(*parsed);
      reader.String("status", status)
          .String("deviceId", creds.device_id)
          .String("hostId", creds.host_id)
          .StringList("permissions", creds.permissions);
      if (!reader.ok()) return Fail("decode relay response: " + reader.status().error().text());
      if (status == "approved") {
        // These three aren't read from the relay's answer: the address and root key come from the
        // payload and the token from the claim.
        creds.relay = payload.relay;
        creds.device_token = claim.device_token;
        creds.e2ee_key = payload.e2ee_key;
        return creds;
      }
      // Any status other than these and "approved" counts as undecided and leads to another poll.
      if (status == "denied") return Fail("pairing was denied");
      if (status == "expired") return Fail("pairing offer has expired");
    }
    // Gives up before a sleep that would end past the deadline, instead of sleeping first and
    // failing afterwards.
    if (Clock::now() + poll > deadline) return Fail("timed out waiting for the host's decision");
    std::this_thread::sleep_for(poll);
  }
}

// The device token travels in the first message, not in a header, and nothing else is sent until
// the relay answers "relay.ready". The connection object is made only after that, so a caller
// never holds one the relay has refused.
Result<std::unique_ptr<DeviceConnection>> DeviceConnection::Open(
    const DeviceCredentials& credentials, const ClientOptions& options) {
  auto endpoint = EndpointFromPayloadRelay(credentials.relay);
  if (!endpoint) return Fail(endpoint.error());
  auto ws = WsClient::Connect(*endpoint, "/v1/device", {}, options);
  if (!ws) return Fail(ws.error());
  Json hello;
  hello["schemaVersion"] = 1;
  hello["type"] = "device.hello";
  hello["token"] = credentials.device_token;
  if (auto s = (*ws)->Send(DumpJson(hello)); !s) return Fail(s.error());
  auto answer = (*ws)->Receive(options.timeout);
  if (!answer) return Fail(answer.error());
  auto parsed = ParseJson(*answer);
  if (!parsed || !parsed->is_object()) return Fail("relay refused the device: unreadable answer");
  if (StringMember(*parsed, "type") != "relay.ready") {
    const Json* error = FindMember(*parsed, "error");
    std::string message = error && error->is_object() ? StringMember(*error, "message") : "";
    return Fail("relay refused the device: " +
                (message.empty() ? std::string("no reason given") : message));
  }
  auto connection = std::unique_ptr<DeviceConnection>(new DeviceConnection());
  connection->ws_ = std::move(*ws);
  // Keeps the whole greeting, so details the relay sent with it stay available.
  connection->ready_ = std::move(*parsed);
  return connection;
}

Result<std::string> DeviceConnection::Send(const std::string& type, const Json& params) {
  // The counter never goes back, so an id belongs to one request on this connection, which is what
  // lets Call recognise its answer.
  std::string id = "d" + std::to_string(next_id_++);
  proto::DeviceRequest request{.type = type, .request_id = id, .params = params};
  if (auto s = ws_->Send(DumpJson(proto::DeviceRequestToJson(request))); !s) return Fail(s.error());
  return id;
}

// Returns the whole answering message, including one that reports an error; judging it is left to
// the caller. After a time-out the late answer isn't dropped: a later Call keeps it, or Receive
// returns it.
Result<Json> DeviceConnection::Call(const std::string& type, const Json& params,
                                    std::chrono::milliseconds timeout) {
  auto id = Send(type, params);
  if (!id) return Fail(id.error());
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed for each message, so a steady stream of events can't stretch the wait beyond the
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for a message");
    auto text = ws_->Receive(left);
    if (!text) return Fail(text.error());
    auto parsed = ParseJson(*text);
    if (!parsed) return Fail("decode relay message: " + parsed.error().text());
    // kept_ isn't searched: the id is new, so its answer can't have arrived earlier.
    if (parsed->is_object() && StringMember(*parsed, "requestId") == *id) return std::move(*parsed);
    kept_.push_back(std::move(*parsed));
  }
}

Result<Json> DeviceConnection::Receive(std::chrono::milliseconds timeout) {
  // Kept messages go first and in arrival order, since they came in before anything still on the
  // socket. They are returned even with a zero timeout.
  if (!kept_.empty()) {
    Json out = std::move(kept_.front());
    kept_.pop_front();
    return out;
  }
  auto text = ws_->Receive(timeout);
  if (!text) return Fail(text.error());
  auto parsed = ParseJson(*text);
  if (!parsed) return Fail("decode relay message: " + parsed.error().text());
  return std::move(*parsed);
}

}  // namespace tiderun::device
