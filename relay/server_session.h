// The relay's HTTP and WebSocket connections, for either stream type. Only
// server_plain.cpp and server_tls.cpp include this, one stream type each.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "relay/server_impl.h"

namespace tiderun::relay::server_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Read limit in force from the upgrade until MarkReady replaces it, so a peer that has not
// finished its hello can make the relay buffer at most 65536 bytes per message.
constexpr size_t kHelloLimit = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline std::string Str(beast::string_view view) { return std::string(view.data(), view.size()); }

// A close reason must fit in a control frame.
inline std::string CloseReasonText(std::string reason) {
  // A control frame carries at most 125 bytes and the close code takes two of them, which leaves
  // 123 for the text. A 200-byte reason is cut to its first 120 bytes.
  if (reason.size() > 120) reason.resize(120);
  return reason;
}

// Selects the queue limits, the connection metrics and whether a binary message gets an error
// reply.
enum class Role { kHost, kDevice };

// Where a connection reads its messages: straight into the string that is
// handed on, so a message is not copied once more out of a reused buffer. A
// dynamic buffer (the first version of the concept, as Beast reads it) over
// std::string that leaves the room it prepares unfilled for the read.
class MessageBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  MessageBuffer() { text_.reserve(kMinRoom); }

  size_t size() const { return size_; }
  size_t max_size() const { return text_.max_size(); }
  size_t capacity() const { return text_.capacity(); }
  const_buffers_type data() const { return {text_.data(), size_}; }
  // Grows text_ to size_ + n without zeroing the new bytes, which hold nothing meaningful until
  // commit counts them. With 100 bytes read, prepare(400) makes text_ 500 long, and commit(150)
  // then moves size_ to 250. Growing may reallocate, so pointers from earlier data() or prepare()
  // calls are no longer valid.
  mutable_buffers_type prepare(size_t n) {
    // Compared by subtraction because size_ + n could wrap around.
    if (n > max_size() - size_) throw std::length_error("message buffer overflow");
    text_.resize_and_overwrite(size_ + n, [](char*, size_t length) { return length; });
    return {text_.data() + size_, n};
  }
  // Clamped to the prepared room, so size_ cannot pass the end of text_.
  void commit(size_t n) { size_ += std::min(n, text_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }

  // The message read; the next one starts in a fresh string with room for
  // one of the same size.
  std::string Take() {
    // Cuts off prepared room that no read filled; otherwise the message would end in stray bytes.
    text_.resize(size_);
    std::string message = std::move(text_);
    // A moved-from string has an unspecified value, so it is replaced before being reserved again.
    text_ = std::string();
    // A 100-byte message reserves 512 bytes for the next one and a 5 MiB message reserves 1 MiB,
    // so a single huge message does not pin that much memory on an idle connection.
    text_.reserve(std::clamp(message.size(), kMinRoom, kMaxRoom));
    size_ = 0;
    return message;
  }
  // Discards what was read but keeps the allocation, unlike Take.
  void Clear() {
    text_.clear();
    size_ = 0;
  }

 private:
  static constexpr size_t kMinRoom = 512;
  static constexpr size_t kMaxRoom = 1 << 20;
  std::string text_;
  size_t size_ = 0;  // bytes read; text_ may hold prepared room beyond them
};


// One WebSocket connection, host or device.
template <class Stream>
class WsSession : public Link, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // ws_ is declared before the timers because they take their executor from it. Timer handlers
  // therefore run on the same strand as the reads and writes.
  WsSession(Stream&& stream, Server::Impl& server, Role role, std::shared_ptr<PeerHandler> handler,
            std::string peer)
      : ws_(std::move(stream)),
        hello_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        server_(server),
        role_(role),
        handler_(std::move(handler)),
        peer_(std::move(peer)) {
    const auto& o = server_.options;
    max_count_ = role_ == Role::kHost ? o.host_queue_messages : o.device_queue_messages;
    max_bytes_ = role_ == Role::kHost ? o.host_queue_bytes : o.device_queue_bytes;
  }

  ~WsSession() override {
    // A connection whose upgrade failed was not added to the gauge, so it must not be subtracted
    // either.
    if (!counted_) return;
    (role_ == Role::kHost ? server_.metrics.host_connections : server_.metrics.device_connections)--;
  }

  // Takes over from HttpSession with the parsed upgrade request. The options are set before
  // async_accept so that they already cover the upgrade itself.
  void Run(http::request<http::string_body> request) {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = server_.options.hello_timeout;
    timeouts.idle_timeout = server_.options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kHelloLimit);
    // Sends each message as one frame instead of splitting it by the write buffer's size.
    ws_.auto_fragment(false);
    ws_.async_accept(request, beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
  }

  // Callable from any thread: the work is posted to the strand, and the captured self keeps the
  // session alive until it runs. The text is shared and constant, so queueing it does not copy the
  // bytes.
  void Send(std::shared_ptr<const std::string> text) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->Enqueue(std::move(text));
    });
  }

  void Close(uint16_t code, std::string reason) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->StartClose(code, std::move(reason));
    });
  }

  // Ends the hello phase. ready_ is set as well as cancelling the timer, because a timer that has
  // already expired may have its handler queued, where cancel no longer reaches it.
  void MarkReady(size_t read_limit) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), read_limit] {
      self->ready_ = true;
      self->hello_timer_.cancel();
      self->ws_.read_message_max(read_limit);
    });
  }

  const std::string& peer() const override { return peer_; }

 private:
  void OnAccept(beast::error_code ec) {
    // The handler has heard nothing yet, so it gets no OnClosed either. With no further operation
    // started, the session is released.
    if (ec) return;
    counted_ = true;
    if (role_ == Role::kHost) {
      server_.metrics.host_connections++;
      server_.metrics.host_connections_total++;
    } else {
      server_.metrics.device_connections++;
      server_.metrics.device_connections_total++;
    }
    // Runs before the first read, so the handler sees OnOpen ahead of any message. If it calls
    // MarkReady from here, the posted work runs after this function returns, when the timer below
    // is already armed and can be cancelled.
    handler_->OnOpen(this->shared_from_this());
    hello_timer_.expires_after(server_.options.hello_timeout);
    hello_timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (!e && !self->ready_) self->StartClose(kClosePolicy, "hello timeout");
    });
    DoRead();
  }

  // One read is outstanding at a time; OnRead starts the next after dealing with the current
  // message.
  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) {
      std::string reason;
      // A close frame from the peer arrives as this error, with its text in ws_.reason(). A peer
      // that closes with "bye" yields "closed by peer: bye"; other failures use the error's own
      // message.
      if (ec == websocket::error::closed) {
        reason = "closed by peer";
        if (!ws_.reason().reason.empty()) reason += ": " + Str(ws_.reason().reason);
      } else {
        reason = ec.message();
      }
      Finish(reason);
      return;
    }
    // After closing has begun, messages are thrown away, but reading goes on so that the peer's
    // close frame can still be received.
    if (closing_) {
      buffer_.Clear();
      DoRead();
      return;
    }
    // Taken before the type check, so a rejected binary message also leaves the buffer empty for
    // the next read.
    std::string text = buffer_.Take();
    if (!ws_.got_text()) {
      server_.metrics.drops_bad_message++;
      // A device is told about the rejected message; for a host it is only counted. The connection
      // stays open in both cases.
      if (role_ == Role::kDevice) {
        Enqueue(std::make_shared<const std::string>(
            RelayErrorText("", "invalid_request", "binary messages are not accepted")));
      }
    } else {
      handler_->OnMessage(std::move(text));
    }
    // The next read waits until OnMessage has returned, which keeps messages in order and slows
    // the peer down when handling is slow.
    DoRead();
  }

  void Enqueue(std::shared_ptr<const std::string> text) {
    if (closing_) return;
    // The message being written still counts, since it stays in queue_ until OnWrite. With the
    // default device limits, 1024 queued messages make the next one overflow, while a total of
    // exactly 16 MiB is still accepted.
    if (queue_.size() + 1 > max_count_ || queued_bytes_ + text->size() > max_bytes_) {
      server_.metrics.drops_overflow++;
      Logf("relay: %s %s: outbound queue overflow (%zu messages, %zu bytes)",
           role_ == Role::kHost ? "host" : "device", peer_.c_str(), queue_.size(), queued_bytes_);
      // Drops the waiting messages and closes with the "try later" code; the text that did not fit
      // is not sent.
      StartClose(kCloseTryLater, "outbound queue overflow");
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) DoWrite();
  }

  // Only called while no write is in flight, as the stream allows one at a time. The buffer points
  // into the front string, so that entry must stay in queue_ until OnWrite.
  void DoWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    writing_ = false;
    // Subtracted before the pop, while the string's size can still be read, so queued_bytes_ keeps
    // matching queue_.
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    // If closing had already begun, Finish does not notify the handler again. Teardown then makes
    // the pending read fail.
    if (ec) {
      Finish(ec.message());
      Teardown();
      return;
    }
    if (closing_) {
      // StartClose left the close frame to this point because a message was being written.
      if (!close_sent_) DoClose();
      return;
    }
    if (!queue_.empty()) DoWrite();
  }

  // The first close wins: later calls change neither the code nor the reason. The handler is told
  // at once, without waiting for the closing handshake, which may last until close_timer_ fires.
  void StartClose(uint16_t code, std::string reason) {
    if (closing_) return;
    close_code_ = code;
    close_reason_ = CloseReasonText(std::move(reason));
    // Messages the peer has not begun to receive are dropped.
    Finish(close_reason_);
    hello_timer_.cancel();
    close_timer_.expires_after(server_.options.close_timeout);
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (!e) self->Teardown();
    });
    // With a write in flight, OnWrite calls DoClose once that message is out.
    if (!writing_) DoClose();
  }

  void DoClose() {
    close_sent_ = true;
    websocket::close_reason reason(static_cast<websocket::close_code>(close_code_),
                                   beast::string_view(close_reason_.data(), close_reason_.size()));
    ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code) {
      // The handshake is over, successfully or not, so the forced teardown is no longer needed.
      self->close_timer_.cancel();
    });
  }

  // The connection ends: the handler hears it once.
  void Finish(const std::string& reason) {
    if (!closing_) {
      // Set first, so Enqueue refuses new messages from here on. With five messages queued and the
      // first being written, the four behind it are removed from the back and their bytes
      // subtracted.
      closing_ = true;
      // The message being written stays until its write completes.
      while (queue_.size() > (writing_ ? 1u : 0u)) {
        queued_bytes_ -= queue_.back()->size();
        queue_.pop_back();
      }
    }
    // Several paths can reach this point for one connection, such as an overflow followed by a
    // read error; this flag keeps OnClosed to one call.
    if (!notified_) {
      notified_ = true;
      hello_timer_.cancel();
      handler_->OnClosed(reason);
    }
  }

  // Drops the connection without a closing handshake. Outstanding operations complete with errors
  // and let go of their references to the session.
  void Teardown() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<Stream> ws_;
  MessageBuffer buffer_;
  net::steady_timer hello_timer_;
  net::steady_timer close_timer_;
  Server::Impl& server_;
  const Role role_;
  std::shared_ptr<PeerHandler> handler_;
  const std::string peer_;
  size_t max_count_ = 0;
  size_t max_bytes_ = 0;

  // State below is only touched on the strand.
  std::deque<std::shared_ptr<const std::string>> queue_;
  // Sum of the sizes in queue_, including the message being written.
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool ready_ = false;
  // Once true it stays true: nothing more is queued and incoming messages are discarded.
  bool closing_ = false;
  bool close_sent_ = false;
  bool notified_ = false;
  bool counted_ = false;
  uint16_t close_code_ = kCloseNormal;
  std::string close_reason_;
};

// One HTTP connection: requests answered one at a time, until it upgrades.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Server::Impl& server, std::string peer_ip, std::string peer)
      : stream_(std::move(stream)), server_(server), peer_ip_(std::move(peer_ip)), peer_(std::move(peer)) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Limits the TLS handshake, so a client that connects and stays silent does not hold its
      // socket open.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->DoRead();
                              });
    } else {
      DoRead();
    }
  }

 private:
  void DoRead() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(server_.options.max_http_body);
    parser_->header_limit(16 * 1024);
    // Renewed per request. It covers waiting for the request and writing the reply, so an idle
    // keep-alive connection also ends after 30 seconds.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnRead, this->shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    // Tested before the general case below, because this error has the same category and would
    // otherwise be answered with 400.
    if (ec == http::error::end_of_stream) return Shutdown();
    if (ec) {
      if (ec == http::error::body_limit) return Reply(413, "request body is too large", 11);
      // Parser errors share bad_target's category, so a malformed or oversized header ends up
      // here, while socket errors and timeouts fall through.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Reply(400, "malformed HTTP request", 11);
      return;  // timeout or reset: nothing to answer
    }
    auto& request = parser_->get();
    std::string target = Str(request.target());
    // Routes ignore the query: "/v1/host?x=1" gives "/v1/host". Without a '?', find returns npos
    // and the whole target is kept.
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request)) {
      std::shared_ptr<PeerHandler> handler;
      Role role = Role::kDevice;
      if (path == "/v1/host") {
        auto host = server_.api->AuthenticateHostUpgrade(Str(request[http::field::authorization]));
        // Refused before the upgrade, so the host gets an ordinary HTTP response rather than a
        // WebSocket that closes.
        if (auto* refusal = std::get_if<HttpResponse>(&host)) return Write(*refusal, false);
        handler = server_.hub->NewHostPeer(std::get<HostRecord>(host));
        role = Role::kHost;
      } else if (path == "/v1/device") {
        handler = server_.hub->NewDevicePeer();
      } else {
        return Reply(404, "not found", request.version());
      }
      // The WebSocket stream runs its own timeouts; the 30-second deadline left on the TCP stream
      // would cut the connection off.
      beast::get_lowest_layer(stream_).expires_never();
      // The stream moves into the new session, so this object must not touch it again. It returns
      // without starting an operation and is released.
      std::make_shared<WsSession<Stream>>(std::move(stream_), server_, role, std::move(handler), peer_)
          ->Run(parser_->release());
      return;
    }
    HttpRequest r;
    r.method = Str(request.method_string());
    r.target = target;
    r.authorization = Str(request[http::field::authorization]);
    r.host_id_header = Str(request["X-Tiderun-Host-ID"]);
    r.body = std::move(request.body());
    r.peer_ip = peer_ip_;
    // Only the body was moved out of the request, so its keep-alive setting can still be read.
    Write(server_.api->Handle(r), request.keep_alive());
  }

  void Reply(int status, const std::string& text, unsigned) {
    HttpResponse response;
    response.status = status;
    response.body = DumpJson(Json{{"error", text}});
    Write(response, false);
  }

  void Write(const HttpResponse& reply, bool keep_alive) {
    // async_write refers to the response until it completes, so the lambda below holds a share of
    // it.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(reply.status));
    response->version(11);
    response->set(http::field::content_type, reply.content_type);
    response->set(http::field::cache_control, "no-store");
    // Applied after the defaults, so a header from the reply replaces one of the same name.
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = reply.body;
    response->keep_alive(keep_alive);
    // Derives Content-Length from the body, so it must follow the assignment above.
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, keep_alive](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (keep_alive) {
                          // The next request is read only once this reply is written, which keeps
                          // replies in request order.
                          self->DoRead();
                        } else {
                          self->Shutdown();
                        }
                      });
  }

  void Shutdown() {
    beast::error_code ignored;
    // Closes the sending side only, so the peer can still read the reply before it sees the end of
    // the stream.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
  const std::string peer_ip_;
  const std::string peer_;
};

}  // namespace tiderun::relay::server_detail
