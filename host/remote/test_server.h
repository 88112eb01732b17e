// Scripted WebSocket servers for tests and benchmarks of the relay
// connection: a raw server side on 127.0.0.1 with an ephemeral port (plain or
// TLS), whose per-connection script can do anything a hostile peer would
// (wrong accept keys, masked or reserved-bit frames, cuts mid-frame), and a
// well-behaved relay built on it that answers the hello, records what the
// host sends and passes requests to the host.
//
// Not part of any program: only tests and benchmarks link it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tiderun::remote::testing {

using namespace std::chrono_literals;

// The server side of one accepted connection. Reads happen on the script's
// thread; sends may come from any thread (they are serialised).
class ServerConn {
 public:
  ServerConn(int fd, SSL* ssl);
  ~ServerConn();

  // Reads the upgrade request up to its blank line. False on failure.
  bool ReadRequest(std::chrono::milliseconds timeout = 5000ms);
  const std::string& request_line() const { return request_line_; }
  // A request header by lower-case name, empty when absent.
  std::string Header(const std::string& lower_name) const;
  // The accept value that matches the request's key.
  std::string AcceptKey() const;
  // "HTTP/1.1 101 Switching Protocols" with the right accept value, plus
  // `trailing` bytes in the same write.
  bool Accept(std::string_view trailing = "");

  bool SendRaw(std::string_view bytes);
  // Reads and discards exactly `n` bytes; false when the stream ends first.
  bool Drain(size_t n, std::chrono::milliseconds timeout = 30000ms);
  // Exactly `n` more bytes (a request body), or nothing.
  std::optional<std::string> ReadBytes(size_t n, std::chrono::milliseconds timeout = 5000ms);
  // One frame; the mask bit and reserved bits as asked.
  bool SendFrame(int opcode, std::string_view payload, bool fin = true, bool masked = false,
                 int rsv = 0);
  std::string EncodeFrame(int opcode, std::string_view payload, bool fin, bool masked, int rsv);

  struct Frame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    int length_code = 0;  // the 7-bit length of the second header byte
    std::string payload;  // unmasked
  };
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 5000ms);
  // The next text or binary frame's payload, answering nothing; control
  // frames are skipped except close, which ends it.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closes the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 5000ms);
  // Shuts the socket down; a blocked read on another thread ends.
  void Shutdown();

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  bool ReadExact(size_t n, std::string& out, std::chrono::milliseconds timeout);
  int fd_;
  SSL* ssl_;
  Mutex send_mu_;
  std::string in_;
  std::string request_line_;
  std::map<std::string, std::string> headers_;
};

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1, made with the openssl command in a directory of the caller's.
struct TestCerts {
  std::string ca_file, cert_file, key_file;
};
std::optional<TestCerts> MakeTestCerts(
    const std::string& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1");

// Accepts connections on 127.0.0.1 and runs `script` for each on its own
// thread.
class ScriptedServer {
 public:
  using Script = std::function<void(ServerConn&)>;
  struct Options {
    std::optional<TestCerts> tls;  // TLS with this certificate when set
    int port = 0;                  // 0: an ephemeral port
  };
  explicit ScriptedServer(Script script);
  ScriptedServer(Script script, Options options);
  ~ScriptedServer();

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/host") const;
  int accepted() const { return accepted_; }
  // Waits until every script started so far has returned by itself; false
  // when the time runs out first.
  bool WaitScripts(std::chrono::milliseconds timeout = 10000ms) const;
  // Stops accepting and shuts every connection down, then waits for the
  // scripts.
  void Stop();

 private:
  void AcceptLoop();
  Script script_;
  Options options_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  Mutex mu_;
  std::vector<std::shared_ptr<ServerConn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// A relay that behaves: it checks nothing, records the upgrade request's
// Authorization header, answers "host.hello" with "relay.ready" (or with
// `refuse` as its error), records every text message the host sends, and
// sends what the test asks it to.
class FakeRelay {
 public:
  struct Options {
    std::optional<TestCerts> tls;
    int port = 0;
    std::optional<std::string> refuse;  // answer the hello with this error
  };
  FakeRelay();
  explicit FakeRelay(Options options);
  ~FakeRelay();

  bool ok() const { return server_ && server_->ok(); }
  int port() const { return port_; }
  std::string url() const;
  // Stops the server (connections are cut) and starts it again on the same
  // port.
  void Stop();
  bool Restart();

  // The next message the host sent of `type` (others are skipped but kept in
  // `all`), within the time.
  std::optional<Json> Next(const std::string& type, std::chrono::milliseconds timeout = 5000ms);
  // Sends one message to the host on the current connection.
  bool Send(const std::string& text);
  bool Send(const Json& message) { return Send(DumpJson(message)); }

  int connections() const;
  std::string authorization() const;
  std::vector<Json> all() const;

 private:
  void Serve(ServerConn& conn);
  Options options_;
  int port_ = 0;
  std::unique_ptr<ScriptedServer> server_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Json> pending_ GUARDED_BY(mu_);
  std::vector<Json> all_ GUARDED_BY(mu_);
  ServerConn* current_ GUARDED_BY(mu_) = nullptr;
  int connections_ GUARDED_BY(mu_) = 0;
  std::string authorization_ GUARDED_BY(mu_);
};

}  // namespace tiderun::remote::testing
