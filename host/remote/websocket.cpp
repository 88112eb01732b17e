#include "host/remote/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/codec.h"
#include "host/remote/url.h"

namespace tiderun::remote {

using Clock = Context::Clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr size_t kReadBuffer = 4096;
constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr char kAcceptGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kHandshakeError[] = "invalid websocket handshake";
constexpr char kClosedError[] = "use of closed network connection";

std::string SystemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string OpenSSLText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
  std::string_view text = buf;
  size_t colon = text.rfind(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

}  // namespace

// A byte stream over one TCP socket, optionally with TLS. The socket is
// non-blocking; waits use poll with the caller's deadline. TLS calls are
// serialised by ssl_mu_ and never block while holding it, so a reader waiting
// for bytes does not hold up writers.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits until `fd_` is ready for `events`, the deadline passes, the stream
  // is closed or (when given) `cancel` ends.
  Status Wait(short events, Deadline deadline, const Context* cancel = nullptr) {
    while (true) {
      if (closed_) return Fail(kClosedError);
      if (cancel != nullptr && cancel->Done()) return Fail(cancel->Err());
      int timeout = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Fail("i/o timeout");
        timeout = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
      }
      if (cancel != nullptr && (timeout < 0 || timeout > 100)) timeout = 100;
      pollfd p{.fd = fd_, .events = events, .revents = 0};
      int n = poll(&p, 1, timeout);
      if (n < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
      if (n > 0) {
        if (closed_) return Fail(kClosedError);
        return {};
      }
    }
  }

  // Reads at least one byte.
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) {
    while (true) {
      if (closed_) return Fail(kClosedError);
      short want = POLLIN;
      if (ssl_ == nullptr) {
        ssize_t got = recv(fd_, buf, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return Fail("EOF");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemText(errno));
      } else {
        size_t got = 0;
        int rc, err;
        {
          MutexLock lock(ssl_mu_);
          ERR_clear_error();
          rc = SSL_read_ex(ssl_, buf, n, &got);
          err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
          if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            if (err == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
            if (err == SSL_ERROR_SYSCALL && errno == 0) return Fail("EOF");
            if (err == SSL_ERROR_SYSCALL) return Fail(SystemText(errno));
            return Fail("tls: " + OpenSSLText("read failed"));
          }
        }
        if (rc == 1) return got;
        if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      }
      if (auto st = Wait(want, deadline); !st) return Fail(st.error());
    }
  }

  Status Write(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      if (closed_) return Fail(kClosedError);
      short want = POLLOUT;
      if (ssl_ == nullptr) {
        ssize_t put = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put >= 0) {
          data.remove_prefix(static_cast<size_t>(put));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemText(errno));
      } else {
        size_t put = 0;
        int rc, err;
        {
          MutexLock lock(ssl_mu_);
          ERR_clear_error();
          rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
          err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        }
        if (rc == 1) {
          data.remove_prefix(put);
          continue;
        }
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          if (err == SSL_ERROR_SYSCALL && errno != 0) return Fail(SystemText(errno));
          return Fail("tls: " + OpenSSLText("write failed"));
        }
      }
      if (auto st = Wait(want, deadline); !st) return st;
    }
    return {};
  }

  // The TLS client handshake, bounded by the deadline and the context.
  Status Handshake(Deadline deadline, const Context& ctx) {
    while (true) {
      int rc, err;
      {
        MutexLock lock(ssl_mu_);
        ERR_clear_error();
        rc = SSL_connect(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc == 1) return {};
      short want;
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          return Fail(std::string("tls handshake: certificate verify failed: ") +
                      X509_verify_cert_error_string(verify));
        }
        if (err == SSL_ERROR_SYSCALL) {
          return Fail("tls handshake: " + (errno != 0 ? SystemText(errno) : std::string("EOF")));
        }
        return Fail("tls handshake: " + OpenSSLText("failed"));
      }
      if (auto st = Wait(want, deadline, &ctx); !st) return FailWrap("tls handshake", st.error());
    }
  }

  // Closes once: a best-effort TLS close notice, then the socket is shut
  // down, which wakes a blocked reader. The descriptor itself is released
  // with the object so that no other thread polls a reused number.
  Status Close() {
    if (closed_.exchange(true)) return Fail(kClosedError);
    if (ssl_ != nullptr) {
      MutexLock lock(ssl_mu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(SystemText(errno));
    return {};
  }

 private:
  const int fd_;
  Mutex ssl_mu_;  // held for every call on ssl_
  SSL* const ssl_ PT_GUARDED_BY(ssl_mu_);
  std::atomic<bool> closed_{false};
};

namespace {

// Opens a TCP connection to `address` ("host:port"), trying each resolved
// address in turn within `timeout`.
Result<int> DialTCP(const Context& ctx, const std::string& host, const std::string& port,
                    const std::string& address) {
  auto fail = [&](const std::string& why) { return Fail("dial tcp " + address + ": " + why); };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  Deadline deadline = Clock::now() + kConnectTimeout;
  if (auto d = ctx.Deadline(); d && *d < *deadline) deadline = *d;
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + SystemText(errno);
      continue;
    }
    Stream probe(fd, nullptr);  // closes fd unless released below
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = "connect: " + SystemText(errno);
      continue;
    }
    if (auto st = probe.Wait(POLLOUT, deadline, &ctx); !st) {
      return fail(st.error().text());
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = "connect: " + SystemText(soerr);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return fail(SystemText(errno));
    return dup_fd;
  }
  return fail(last);
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<SSL*> NewTLS(int fd, const std::string& server_name) {
  // A fresh context per connection: the trust store is read again, so a
  // changed certificate file is seen by the next attempt.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Fail("tls: " + OpenSSLText("cannot create context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Fail("tls: " + OpenSSLText("cannot load the trust store"));
  }
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return Fail("tls: " + OpenSSLText("cannot create connection"));
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (IsIPLiteral(server_name)) {
    // No server name indication for an address; the certificate must name it.
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 &&
         SSL_set1_host(ssl, server_name.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    return Fail("tls: " + OpenSSLText("cannot set the server name"));
  }
  return ssl;
}

bool HeaderTextOK(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Conn::Conn(std::unique_ptr<Stream> stream, std::string leftover)
    : stream_(std::move(stream)), buffer_(std::move(leftover)) {}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::OverSocket(int fd) {
  IgnoreSigpipe();
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::shared_ptr<Conn>(new Conn(std::make_unique<Stream>(fd, nullptr), std::string()));
}

Result<std::shared_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url_text,
                                         const Headers& headers) {
  IgnoreSigpipe();
  auto url = ParseURL(url_text);
  if (!url) return Fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return Fail("unsupported websocket scheme " + QuoteText(url->scheme));
  }
  bool tls = url->scheme == "wss";
  std::string address = url->host;
  std::string port = url->Port();
  if (port.empty()) {
    port = tls ? "443" : "80";
    address += ":" + port;
  }
  std::string hostname = url->Hostname();
  for (const auto& [name, values] : headers) {
    if (!HeaderTextOK(name) || name.find(':') != std::string::npos) {
      return Fail("invalid header name");
    }
    for (const auto& v : values) {
      if (!HeaderTextOK(v)) return Fail("invalid header value for " + name);
    }
  }

  auto fd = DialTCP(ctx, hostname, port, address);
  if (!fd) return Fail(fd.error());
  SSL* ssl = nullptr;
  if (tls) {
    auto made = NewTLS(*fd, hostname);
    if (!made) {
      ::close(*fd);
      return Fail(made.error());
    }
    ssl = *made;
  }
  auto stream = std::make_unique<Stream>(*fd, ssl);
  if (tls) {
    if (auto st = stream->Handshake(ctx.Deadline(), ctx); !st) return Fail(st.error());
  }

  Deadline deadline = ctx.Deadline();
  if (!deadline) deadline = Clock::now() + kHandshakeTimeout;

  unsigned char raw_key[16];
  if (RAND_bytes(raw_key, sizeof raw_key) != 1) return Fail("random: " + OpenSSLText("failed"));
  std::string key = Base64Encode(std::string_view(reinterpret_cast<char*>(raw_key), 16));

  std::string request = "GET " + url->RequestURI() + " HTTP/1.1\r\nHost: " + url->host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                        key + "\r\n";
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) request += name + ": " + v + "\r\n";
  }
  request += "\r\n";
  if (auto st = stream->Write(request, deadline); !st) {
    (void)stream->Close();
    return Fail(st.error());
  }

  // The response head, read through a 4096-byte buffer; whatever follows the
  // blank line stays in the buffer for the first frame.
  std::string head;
  size_t end = std::string::npos;
  char chunk[kReadBuffer];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxResponseHead) {
      (void)stream->Close();
      return Fail(kHandshakeError);
    }
    auto got = stream->Read(chunk, sizeof chunk, deadline);
    if (!got) {
      (void)stream->Close();
      return Fail(got.error());
    }
    head.append(chunk, *got);
  }
  std::string leftover = head.substr(end + 4);
  head.resize(end);

  std::string expected_accept = Base64Encode(Sha1(key + kAcceptGUID));
  auto lines = SplitLines(head);
  bool ok = false;
  if (!lines.empty()) {
    std::string_view status = TrimSpace(lines[0]);
    // "HTTP/1.1 101 Switching Protocols"
    size_t sp = status.find(' ');
    ok = StartsWith(status, "HTTP/1.") && sp != std::string_view::npos &&
         status.substr(sp + 1, 3) == "101" &&
         (status.size() == sp + 4 || status[sp + 4] == ' ');
  }
  bool accepted = false;
  for (size_t i = 1; ok && i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(line.substr(0, colon)), "Sec-WebSocket-Accept")) {
      accepted = TrimSpace(line.substr(colon + 1)) == expected_accept;
    }
  }
  if (!ok || !accepted) {
    (void)stream->Close();
    return Fail(kHandshakeError);
  }
  return std::shared_ptr<Conn>(new Conn(std::move(stream), std::move(leftover)));
}

Status Conn::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (buffer_pos_ < buffer_.size()) {
      size_t take = std::min(n, buffer_.size() - buffer_pos_);
      std::memcpy(out, buffer_.data() + buffer_pos_, take);
      buffer_pos_ += take;
      out += take;
      n -= take;
      continue;
    }
    if (n >= kReadBuffer) {
      // Large payloads go straight into their destination.
      auto got = stream_->Read(out, n, read_deadline_);
      if (!got) return Fail(got.error());
      out += *got;
      n -= *got;
      continue;
    }
    buffer_.resize(kReadBuffer);
    buffer_pos_ = 0;
    auto got = stream_->Read(buffer_.data(), kReadBuffer, read_deadline_);
    if (!got) {
      buffer_.clear();
      return Fail(got.error());
    }
    buffer_.resize(*got);
  }
  return {};
}

Result<Conn::Frame> Conn::ReadFrame() {
  unsigned char head[2];
  if (auto st = ReadFull(reinterpret_cast<char*>(head), 2); !st) return Fail(st.error());
  if ((head[0] & 0x70) != 0) return Fail("websocket extensions are not supported");
  bool masked = (head[1] & 0x80) != 0;
  if (masked != expect_masked_) return Fail("invalid websocket masking");
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  uint64_t length = head[1] & 0x7f;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    size_t n = length == 126 ? 2 : 8;
    if (auto st = ReadFull(reinterpret_cast<char*>(ext), n); !st) return Fail(st.error());
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  if (length > static_cast<uint64_t>(max_payload_)) {
    return Fail("websocket frame exceeds size limit");
  }
  if (frame.opcode >= 8 && (!frame.fin || length > 125)) {
    return Fail("invalid websocket control frame");
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto st = ReadFull(reinterpret_cast<char*>(key), 4); !st) return Fail(st.error());
  }
  frame.payload.resize(length);
  if (auto st = ReadFull(frame.payload.data(), length); !st) return Fail(st.error());
  if (masked) {
    for (size_t i = 0; i < length; ++i) frame.payload[i] ^= static_cast<char>(key[i % 4]);
  }
  return frame;
}

Result<Message> Conn::ReadMessage(const Context& ctx) {
  read_deadline_ = ctx.Deadline();
  Message message;
  bool under_way = false;
  while (true) {
    auto frame = ReadFrame();
    if (!frame) return Fail(frame.error());
    switch (frame->opcode) {
      case kOpContinuation:
        if (!under_way) return Fail("unexpected websocket continuation");
        message.data += frame->payload;
        break;
      case kOpText:
      case kOpBinary:
        if (under_way) return Fail("nested fragmented websocket message");
        under_way = true;
        message.opcode = frame->opcode;
        message.data = std::move(frame->payload);
        break;
      case kOpClose:
        (void)WriteFrame(Context::Background(), kOpClose, frame->payload, true);
        std::call_once(close_once_, [] {});
        (void)stream_->Close();
        return Fail("websocket closed");
      case kOpPing:
        if (auto st = WriteFrame(ctx, kOpPong, frame->payload, true); !st) return Fail(st.error());
        continue;
      case kOpPong:
        continue;
      default:
        return Fail(Sprintf("unsupported websocket opcode %d", frame->opcode));
    }
    if (static_cast<int64_t>(message.data.size()) > max_payload_) {
      return Fail("websocket message exceeds size limit");
    }
    if (frame->fin) return message;
  }
}

Status Conn::WriteText(const Context& ctx, std::string_view data) {
  return WriteFrame(ctx, kOpText, data, true);
}

Status Conn::NextMaskKey(unsigned char key[4]) {
  // One call to the generator per 1024 frames: each call costs a system call
  // (the generator checks for a fork), which would otherwise dominate small
  // frames.
  constexpr size_t kBlock = 4096;
  if (mask_pos_ + 4 > mask_keys_.size()) {
    mask_keys_.resize(kBlock);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(mask_keys_.data()), kBlock) != 1) {
      mask_keys_.clear();
      return Fail("random: " + OpenSSLText("failed"));
    }
    mask_pos_ = 0;
  }
  std::memcpy(key, mask_keys_.data() + mask_pos_, 4);
  // Used key bytes are wiped so that a key never serves twice.
  std::memset(mask_keys_.data() + mask_pos_, 0, 4);
  mask_pos_ += 4;
  return {};
}

Status Conn::WriteFrame(const Context& ctx, int opcode, std::string_view payload, bool fin) {
  MutexLock lock(write_mu_);
  Deadline deadline = ctx.Deadline();
  if (!deadline) deadline = Clock::now() + kWriteTimeout;

  // Header and masked copy of the payload go out in one buffer; the caller's
  // bytes stay unchanged.
  std::string& frame = write_buffer_;
  frame.clear();
  frame.reserve(14 + payload.size());
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  unsigned char mask_bit = write_masked_ ? 0x80 : 0;
  size_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(mask_bit | n);
  } else if (n <= 65535) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{n} >> shift) & 0xff);
  }
  if (!write_masked_) {
    frame.append(payload);
  } else {
    unsigned char key[4];
    if (auto st = NextMaskKey(key); !st) return st;
    frame.append(reinterpret_cast<char*>(key), 4);
    size_t start = frame.size();
    frame.resize(start + n);
    // Copy and mask in one pass, eight bytes at a time.
    const char* in = payload.data();
    char* out = frame.data() + start;
    uint64_t wide;
    unsigned char k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&wide, k8, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, in + i, 8);
      v ^= wide;
      std::memcpy(out + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ static_cast<char>(key[i % 4]));
  }
  Status written = stream_->Write(frame, deadline);
  // A large frame's buffer is not kept for the life of the connection.
  if (frame.capacity() > 1 << 20) std::string().swap(frame);
  return written;
}

void Conn::Abort() { (void)stream_->Close(); }

Status Conn::Close() {
  bool first = false;
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return {};
  (void)WriteFrame(Context::Background(), kOpClose, std::string_view("\x03\xe8", 2), true);
  return stream_->Close();
}

}  // namespace tiderun::remote
