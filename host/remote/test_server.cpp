/*
 * Runs the server end of WebSocket connections on loopback, plain or through OpenSSL. An accept
 * thread wraps each socket in a connection object and starts a thread that runs the script on it.
 * Reads collect bytes in a per-connection buffer, from which the request and frame readers cut
 * exact pieces, so a script reads the request, accepts, then exchanges frames. The fake relay is
 * one such script: its connection threads fill queues under a mutex, and the test's thread takes
 * messages out.
 */
#include "host/remote/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/codec.h"

namespace tiderun::remote::testing {

namespace {

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerConn

ServerConn::ServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

// SSL_set_fd leaves the socket open when the SSL object is freed, so the descriptor needs its own
// close.
ServerConn::~ServerConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

// Keeps the descriptor open until the destructor; closing here could give its number to a new
// socket while a script still reads from it.
void ServerConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// Appends one chunk to in_, which may be less or more than the caller needs. Timeout, end of
// stream and error all return false.
bool ServerConn::ReadSome(std::chrono::milliseconds timeout) {
  char buf[65536];
  if (ssl_ != nullptr) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll alone could
    // time out with data at hand. The wait stays outside the lock so that an idle reader does not
    // hold up SendRaw, which uses the same SSL object.
    if (SSL_pending(ssl_) == 0 && !WaitReadable(fd_, timeout)) return false;
    MutexLock lock(send_mu_);
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (!WaitReadable(fd_, timeout)) return false;
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

// One deadline covers the whole call: if the first chunk takes 300 of 1000 ms, the next wait gets
// at most 700. On failure the bytes read so far stay in in_ and out is untouched.
bool ServerConn::ReadExact(size_t n, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) return false;
  }
  out = in_.substr(0, n);
  in_.erase(0, n);
  return true;
}

bool ServerConn::Drain(size_t n, std::chrono::milliseconds timeout) {
  // Buffered bytes come first in the stream: with 10 in in_ and n = 100, 90 are left to read.
  size_t take = std::min(n, in_.size());
  in_.erase(0, take);
  n -= take;
  std::string buf(262144, '\0');
  while (n > 0) {
    if (ssl_ == nullptr) {
      if (!WaitReadable(fd_, timeout)) return false;
      ssize_t got = recv(fd_, buf.data(), std::min(n, buf.size()), 0);
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    } else {
      int got = SSL_read(ssl_, buf.data(), static_cast<int>(std::min(n, buf.size())));
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
  }
  return true;
}

std::optional<std::string> ServerConn::ReadBytes(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  if (!ReadExact(n, out, timeout)) return std::nullopt;
  return out;
}

bool ServerConn::ReadRequest(std::chrono::milliseconds timeout) {
  headers_.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) return false;
  }
  std::string head = in_.substr(0, end);
  // Bytes the peer sent after the blank line stay in in_ for ReadBytes or ReadFrame.
  in_.erase(0, end + 4);
  auto lines = SplitLines(head);
  if (lines.empty()) return false;
  request_line_ = std::string(TrimSpace(lines[0]));
  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon splits, so "Host: a:80" is stored as "host" with "a:80". A repeated
    // name keeps its last value.
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lines[i].substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers_[name] = std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return true;
}

std::string ServerConn::Header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  return it == headers_.end() ? std::string() : it->second;
}

std::string ServerConn::AcceptKey() const {
  // RFC 6455 appends this fixed GUID to the client's key before hashing. ReadRequest must have run
  // first to supply the key.
  return Base64Encode(Sha1(Header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

bool ServerConn::Accept(std::string_view trailing) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey() + "\r\n\r\n";
  response.append(trailing);
  return SendRaw(response);
}

bool ServerConn::SendRaw(std::string_view bytes) {
  // Held for the whole loop because a write may be partial; otherwise another thread's frame could
  // land in the middle of this one.
  MutexLock lock(send_mu_);
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ServerConn::EncodeFrame(int opcode, std::string_view payload, bool fin, bool masked,
                                    int rsv) {
  std::string f;
  // A final text frame starts with 0x81; rsv = 4 sets the highest reserved bit and makes it 0xC1.
  f += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f));
  unsigned char mask = masked ? 0x80 : 0;
  size_t n = payload.size();
  // Picks the shortest length form: 7 bits, or 126 and two big-endian bytes, or 127 and eight. For
  // n = 300 unmasked that is 126, 0x01, 0x2C.
  if (n <= 125) {
    f += static_cast<char>(mask | n);
  } else if (n <= 65535) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mask | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((uint64_t{n} >> s) & 0xff);
  }
  std::string body(payload);
  if (masked) {
    // The fixed key makes masked frames reproducible: "Hi" (0x48 0x69) goes out as 0x59 0x4B.
    // ReadFrame undoes it with the same XOR.
    unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<char*>(key), 4);
    for (size_t i = 0; i < n; ++i) body[i] ^= static_cast<char>(key[i % 4]);
  }
  return f + body;
}

bool ServerConn::SendFrame(int opcode, std::string_view payload, bool fin, bool masked, int rsv) {
  return SendRaw(EncodeFrame(opcode, payload, fin, masked, rsv));
}

// Each part gets the full timeout again, so a slow frame can take longer than timeout in total.
// After a failure past the first two bytes, the next read would start in the middle of a frame.
std::optional<ServerConn::Frame> ServerConn::ReadFrame(std::chrono::milliseconds timeout) {
  std::string head;
  if (!ReadExact(2, head, timeout)) return std::nullopt;
  Frame f;
  auto b0 = static_cast<unsigned char>(head[0]);
  auto b1 = static_cast<unsigned char>(head[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  f.masked = (b1 & 0x80) != 0;
  f.length_code = b1 & 0x7f;
  uint64_t n = f.length_code;
  if (n >= 126) {
    std::string ext;
    if (!ReadExact(n == 126 ? 2 : 8, ext, timeout)) return std::nullopt;
    n = 0;
    // Big-endian: 0x01 then 0x2C gives 300. The cast keeps bytes from 0x80 up from sign-extending
    // into the higher bits.
    for (char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
  }
  std::string key;
  if (f.masked && !ReadExact(4, key, timeout)) return std::nullopt;
  if (!ReadExact(n, f.payload, timeout)) return std::nullopt;
  if (f.masked) {
    for (size_t i = 0; i < n; ++i) f.payload[i] ^= key[i % 4];
  }
  return f;
}

std::optional<std::string> ServerConn::ReadText(std::chrono::milliseconds timeout) {
  while (true) {
    // The timeout restarts with each frame, so steady pings can keep this waiting past it.
    auto f = ReadFrame(timeout);
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode == 1 || f->opcode == 2) return f->payload;
  }
}

// Discards input until recv reports the end or an error, which both count as closed. It takes raw
// bytes even under TLS and ignores in_, so use it as the last read on a connection.
bool ServerConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!WaitReadable(fd_, left)) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// ---------------------------------------------------------------------------
// Certificates

std::optional<TestCerts> MakeTestCerts(const std::string& dir, const std::string& names) {
  TestCerts c{.ca_file = JoinPath(dir, "ca.pem"),
              .cert_file = JoinPath(dir, "server.pem"),
              .key_file = JoinPath(dir, "server.key")};
  std::string ca_key = JoinPath(dir, "ca.key"), csr = JoinPath(dir, "server.csr"),
              ext = JoinPath(dir, "server.ext");
  if (!WriteFileAtomic(ext, "subjectAltName=" + names + "\n")) return std::nullopt;
  // Order matters: the last step signs the server's request with the CA made in the first. -nodes
  // leaves the keys unencrypted, so no step asks for a passphrase.
  std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", c.ca_file,
       "-days", "2", "-subj", "/CN=Test Relay CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key_file, "-out", csr, "-subj",
       "/CN=localhost"},
      {"x509", "-req", "-in", csr, "-CA", c.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
       c.cert_file, "-days", "2", "-extfile", ext},
  };
  for (const auto& args : steps) {
    auto r = Run(Context::Background(), Command{.path = "/usr/bin/openssl", .args = args,
                                                .timeout = std::chrono::seconds(30)});
    if (!r || !r->Success()) return std::nullopt;
  }
  return c;
}

// ---------------------------------------------------------------------------
// ScriptedServer

ScriptedServer::ScriptedServer(Script script) : ScriptedServer(std::move(script), Options{}) {}

// An early return leaves listen_fd_ at -1 and no accept thread, so ok() is false and the
// destructor has only the TLS context to free.
ScriptedServer::ScriptedServer(Script script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {
  if (options_.tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, options_.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, options_.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind its old port while earlier connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  Stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::AcceptLoop() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_ within about 100 ms when nobody connects.
    if (!WaitReadable(listen_fd_, 100ms)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
    }
    auto conn = std::make_shared<ServerConn>(fd, ssl);
    MutexLock lock(mu_);
    if (stopping_) break;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn, ssl, fd] {
      if (ssl != nullptr) {
        // The handshake runs on this thread so that a silent peer cannot hold up other accepts,
        // and each receive gives up after 5 seconds. The zero value set afterwards removes that
        // limit for the script.
        timeval tv{.tv_sec = 5, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) != 1) {
          ++finished_;
          return;
        }
        timeval none{.tv_sec = 0, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      }
      script_(*conn);
      // The script's end is the connection's end.
      conn->Shutdown();
      ++finished_;
    });
  }
}

bool ScriptedServer::WaitScripts(std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (finished_ < accepted_) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void ScriptedServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Joined first, so that no connection or thread can be added once the lists below are swept.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    // Ends socket reads that scripts are blocked in. A script waiting on anything else must finish
    // by itself, or the joins below do not return.
    for (auto& c : conns_) c->Shutdown();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  MutexLock lock(mu_);
  conns_.clear();
}

// ---------------------------------------------------------------------------
// FakeRelay

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options options) : options_(std::move(options)) {
  port_ = options_.port;
  Restart();
}

// Joins the connection threads while mu_, cv_ and the queues exist; members are destroyed in
// reverse order, so those would go before server_.
FakeRelay::~FakeRelay() { Stop(); }

std::string FakeRelay::url() const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         "/v1/host";
}

void FakeRelay::Stop() {
  if (server_) server_->Stop();
}

bool FakeRelay::Restart() {
  // The old server must release its port before the new one binds it. With port_ at 0 the first
  // start gets an ephemeral port, which is kept below and asked for again next time. Recorded
  // messages and the connection count survive.
  Stop();
  server_.reset();
  server_ = std::make_unique<ScriptedServer>([this](ServerConn& c) { Serve(c); },
                                             ScriptedServer::Options{options_.tls, port_});
  port_ = server_->port();
  return server_->ok();
}

void FakeRelay::Serve(ServerConn& conn) {
  if (!conn.ReadRequest()) return;
  {
    MutexLock lock(mu_);
    authorization_ = conn.Header("authorization");
    ++connections_;
  }
  if (!conn.Accept()) return;
  auto hello = conn.ReadText();
  if (!hello) return;
  auto parsed = ParseJson(*hello);
  {
    MutexLock lock(mu_);
    if (parsed) {
      pending_.push_back(*parsed);
      all_.push_back(*parsed);
    }
    cv_.NotifyAll();
  }
  Json answer = Json::object();
  answer["schemaVersion"] = 1;
  answer["type"] = options_.refuse ? "relay.error" : "relay.ready";
  if (options_.refuse) answer["error"] = *options_.refuse;
  if (options_.refuse) {
    if (conn.SendRaw(conn.EncodeFrame(1, DumpJson(answer), true, false, 0))) {
      // Gives the host time to read the error and close by itself before the script's end shuts
      // the socket.
      conn.WaitClosed(2000ms);
    }
    return;
  }
  {
    // The connection becomes current before the host can see "relay.ready", so
    // a test that waits for the host to be connected can send at once.
    MutexLock lock(mu_);
    // Send also needs mu_, so a test's message cannot overtake the answer written below.
    current_ = &conn;
    if (!conn.SendRaw(conn.EncodeFrame(1, DumpJson(answer), true, false, 0))) {
      current_ = nullptr;
      return;
    }
  }
  while (true) {
    auto f = conn.ReadFrame(3600s);
    if (!f) break;
    if (f->opcode == 9) {
      conn.SendFrame(10, f->payload);
      continue;
    }
    if (f->opcode == 8) {
      conn.SendFrame(8, f->payload);
      break;
    }
    if (f->opcode != 1) continue;
    auto message = ParseJson(f->payload);
    MutexLock lock(mu_);
    // Text that does not parse is kept as a JSON string, so all() still shows it.
    Json m = message ? *message : Json(f->payload);
    pending_.push_back(m);
    all_.push_back(m);
    cv_.NotifyAll();
  }
  MutexLock lock(mu_);
  // A newer connection may have taken over, and its pointer must stay. Clearing our own keeps Send
  // from using a connection that has ended.
  if (current_ == &conn) current_ = nullptr;
}

std::optional<Json> FakeRelay::Next(const std::string& type, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Messages of other types are dropped from pending_ for good: with "a" and "b" queued,
    // Next("b") leaves nothing for a later Next("a").
    while (!pending_.empty()) {
      Json m = std::move(pending_.front());
      pending_.pop_front();
      if (const Json* t = FindMember(m, "type"); t != nullptr && *t == type) return m;
    }
    if (!cv_.WaitUntil(lock, deadline) && pending_.empty()) {
      return std::nullopt;
    }
  }
}

bool FakeRelay::Send(const std::string& text) {
  // Held during the send so that Serve cannot return, and its connection go away, while current_
  // is in use.
  MutexLock lock(mu_);
  if (current_ == nullptr) return false;
  return current_->SendFrame(1, text);
}

int FakeRelay::connections() const {
  MutexLock lock(mu_);
  return connections_;
}

std::string FakeRelay::authorization() const {
  MutexLock lock(mu_);
  return authorization_;
}

std::vector<Json> FakeRelay::all() const {
  MutexLock lock(mu_);
  return all_;
}

}  // namespace tiderun::remote::testing
