/*
 * Performs one request and response over a new stream socket. request() opens the socket, sets its
 * time-outs, checks the path, connects, sends the text with a line feed added, and collects bytes
 * until a line feed arrives. Each failure returns at once as a HostClientError, and the SocketFd
 * destructor closes the descriptor.
 */
#include "kit/transport.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace tiderun::kit {
namespace {

using namespace std::chrono_literals;

std::string systemText(int err) { return std::strerror(err); }

// Closes the socket on every path out of request().
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // open file.
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A blocking socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait with these codes.
bool isTimeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

std::chrono::seconds UnixSocketTransport::timeoutFor(std::string_view request) {
  // Text that does not parse gives a discarded value instead of an exception; it is not an object,
  // so it gets the 8 s.
  auto parsed = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto method = parsed.find("method");
    if (method != parsed.end() && method->is_string()) {
      const auto& name = method->get_ref<const std::string&>();
      if (name == "session.create" || name == "session.reattach") return 25s;
    }
  }
  return 8s;
}

std::expected<std::string, HostClientError> UnixSocketTransport::request(
    std::string_view request) const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(HostClientError::connectionFailed(systemText(errno)));
  SocketFd sock(fd);

  // A daemon that goes away mid-write must fail the call, not stop the app
  // with SIGPIPE. Linux has no per-socket option; sends pass MSG_NOSIGNAL.
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  std::chrono::microseconds timeout = timeoutForTests_ ? *timeoutForTests_ : timeoutFor(request);
  timeval tv{};
  // Splits the time into whole seconds and the rest: 1500 ms is 1500000 µs, which gives 1 s and
  // 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // Must come before the memcpy below, which has no bound of its own. The zeroed address supplies
  // the terminating zero.
  if (socketPath_.size() > kMaxSocketPathBytes) {
    return std::unexpected(HostClientError::socketPathTooLong());
  }
  // An empty path would name an abstract socket on Linux, not a missing file.
  if (socketPath_.empty()) {
    return std::unexpected(HostClientError::connectionFailed(systemText(ENOENT)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(HostClientError::connectionFailed(systemText(errno)));
  }

  std::string out(request);
  out.push_back('\n');
  std::string_view pending(out);
  while (!pending.empty()) {
    ssize_t n = send(fd, pending.data(), pending.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (isTimeout(errno)) return std::unexpected(HostClientError::timedOut());
      return std::unexpected(HostClientError::connectionFailed(systemText(errno)));
    }
    // send() may take only part of the data; the loop goes on with the remainder.
    pending.remove_prefix(static_cast<size_t>(n));
  }

  std::string buffer;
  char chunk[16384];
  for (;;) {
    // Checked before each read, so the buffer can pass the limit by less than one chunk, and a
    // line that ends in that chunk is still returned.
    if (buffer.size() >= kMaxResponseBytes) {
      return std::unexpected(HostClientError::responseTooLarge());
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (isTimeout(errno)) return std::unexpected(HostClientError::timedOut());
      return std::unexpected(HostClientError::connectionFailed(systemText(errno)));
    }
    if (n == 0) return std::unexpected(HostClientError::disconnected());
    // Earlier chunks held no line feed, so only the new bytes are searched.
    size_t searchFrom = buffer.size();
    buffer.append(chunk, static_cast<size_t>(n));
    if (auto lf = buffer.find('\n', searchFrom); lf != std::string::npos) {
      // Drops the line feed and anything received after it.
      buffer.resize(lf);
      return buffer;
    }
  }
}

}  // namespace tiderun::kit
