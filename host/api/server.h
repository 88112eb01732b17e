// The local API server: the JSON protocol the app and the agents' hook script
// speak on the daemon's Unix socket.
//
// Framing: a connection carries a stream of JSON request values (white space
// between them, a value may span lines), answered in order, one response line
// each. A connection may read at most 1 MiB over its whole life; it waits at
// most 20 seconds for a complete request, and a response must be written
// within 20 seconds of its request (130 for `approval.await`).
//
// Threads: Serve() runs the accept loop on the caller's thread and starts one
// detached thread per connection, at most `max_connections` at a time: a
// connection beyond that waits up to `busy_wait` for one to end and is
// otherwise answered with an "operation_failed" error naming the cause and
// closed. Connection threads share ownership of the
// server's state and of the service, so they may outlive the Server object;
// the daemon does not wait for them when it stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/api/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tiderun::api {

// Error codes of the local protocol and their fixed messages.
inline constexpr char kInvalidRequest[] = "invalid_request";
inline constexpr char kInvalidRequestMessage[] = "无法读取 Host 请求";
inline constexpr char kUnsupportedProtocol[] = "unsupported_protocol";
inline constexpr char kUnsupportedProtocolMessage[] = "不支持的本地协议版本";
inline constexpr char kUnknownMethod[] = "unknown_method";
inline constexpr char kUnknownMethodMessage[] = "未知的 Host 方法";
inline constexpr char kInternalError[] = "internal_error";
inline constexpr char kInternalErrorMessage[] = "Host 无法编码响应";
inline constexpr char kVersionConflict[] = "version_conflict";
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kConfirmationRequired[] = "confirmation_required";
inline constexpr char kInvalidName[] = "invalid_name";
inline constexpr char kOperationFailed[] = "operation_failed";

// The listening socket. Closing is idempotent.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  ~Listener() { Close(); }
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Listens on `path`: a stale socket left by an earlier run is replaced,
// anything else at the path is refused, and the socket file is made 0600.
// Failures: "inspect IPC socket: %w", "remove stale IPC socket: %w",
// "refusing to replace non-socket IPC path: %s", "listen on IPC socket: %w",
// "secure IPC socket: %w".
[[nodiscard]] Result<Listener> Listen(const std::string& path);

struct ServerOptions {
  // Called when `host.shutdown` has been answered. The daemon's default waits
  // 100 ms on a background thread, then sends SIGTERM to its own process so
  // the normal shutdown runs.
  std::function<void()> shutdown;
  size_t connection_budget = 1 << 20;
  std::chrono::milliseconds request_deadline{20000};
  std::chrono::milliseconds approval_deadline{130000};
  // Each connection may hold its 1 MiB of input and the value decoded from it;
  // the cap bounds the threads and the memory of all of them together.
  int max_connections = 32;
  std::chrono::milliseconds busy_wait{1000};
};

// The message of the refusal a connection beyond the cap receives.
inline constexpr char kTooManyConnectionsMessage[] = "host is busy: too many connections";

class Server {
 public:
  explicit Server(std::shared_ptr<LocalService> service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until `stop` is cancelled, then returns success. Any
  // other accept failure that is not a passing shortage of resources returns
  // "accept IPC connection: %w". Blocks.
  [[nodiscard]] Status Serve(const Context& stop, Listener& listener);

  // Answers one request: the response envelope, never a failure. `params` is
  // null when the request had none.
  Json Handle(const Context& ctx, int64_t version, const std::string& id, const std::string& method,
              const Json* params);

  // Serves one connected stream socket on the caller's thread, as the accept
  // loop's connection threads do, and closes it. Fuzzing and tests hand it one
  // end of a socket pair.
  void ServeStream(const Context& stop, int fd);

  // Connections being served right now.
  int active_connections() const;

  struct Shared;

 private:
  // Whether a connection may be served now, waiting up to busy_wait for one
  // to end; false when none did or `stop` ended.
  bool WaitForSlot(const Context& stop);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tiderun::api
