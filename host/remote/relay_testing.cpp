/*
 * Plays both ends of the relay's HTTP side over real loopback sockets. One class listens on a
 * thread of its own, reads one request per connection, records it and sends back what the current
 * script returns. The other connects, writes one request and reads until the server closes. Both
 * use the same write and timed-read helpers. A mutex guards the script and the recorded requests,
 * because tests use them while the server thread runs.
 */
#include "host/remote/relay_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace tiderun::remote::testing {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE could end
    // the whole test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `done` says the buffer is complete, the peer closes, or the
// time runs out. Returns false on time-out.
bool ReadUntil(int fd, std::string& buf, std::chrono::milliseconds limit,
               const std::function<bool(const std::string&)>& done) {
  // The deadline is fixed once and each poll gets only the time left, so a peer that sends byte by
  // byte cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close returns true even when `done` never held, so callers must check what actually
    // arrived.
    if (n <= 0) return true;  // closed
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::map<std::string, std::string> ParseHeaders(std::string_view head) {
  std::map<std::string, std::string> headers;
  auto lines = SplitLines(head);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive in HTTP; lower case lets ContentLength and the tests look
    // them up by one spelling. When a name repeats, the last value wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return headers;
}

size_t ContentLength(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  // A request without the header counts as having no body, so Answer does not wait for one.
  return it == headers.end() ? 0 : std::stoul(it->second);
}

}  // namespace

ScriptedRelay::ScriptedRelay(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    // With -1 the destructor skips shutdown and close; no thread was started and port() stays 0.
    listen_fd_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and port_ is set.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedRelay::~ScriptedRelay() {
  // The order matters: the flag ends the loop, the join waits for Serve, and only then is the
  // descriptor closed. Closed earlier, its number could be reused while Serve still polls it.
  stop_ = true;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string ScriptedRelay::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/host";
}

std::vector<ScriptedRequest> ScriptedRelay::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedRelay::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void ScriptedRelay::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stop_.
    int r = poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are answered one after another on this thread, so a slow script holds up the
    // next client.
    Answer(fd);
    close(fd);
  }
}

void ScriptedRelay::Answer(int fd) {
  using namespace std::chrono_literals;
  std::string buf;
  if (!ReadUntil(fd, buf, 5000ms,
                 [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return;
  }
  // Searched again because ReadUntil also succeeds when the peer closes before the header is
  // complete.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return;
  ScriptedRequest req;
  std::string head = buf.substr(0, end);
  std::string first = head.substr(0, head.find("\r\n"));
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "POST /v1/x HTTP/1.1" sp1 is 4 and sp2 is 10, so the path is the 5 characters from index
  // 5.
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers = ParseHeaders(head);
  size_t want = ContentLength(req.headers);
  std::string rest = buf.substr(end + 4);
  // `rest` may already hold part of the body, and ReadUntil appends to it. With `want` 0 it
  // returns without reading.
  ReadUntil(fd, rest, 5000ms, [&](const std::string& b) { return b.size() >= want; });
  req.body = rest.substr(0, want);

  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The script is copied under the lock and called outside it, so a script may itself call
    // requests() or SetScript. The request is recorded before the reply goes out, so a client that
    // has its answer finds it in requests().
    script = script_;
  }
  ScriptedReply reply = script ? script(req) : ScriptedReply{404, "Not Found", ""};
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    reply.body;
  WriteAll(fd, out);
}

Status LoopbackRelayHttp::HostRequest(const Context& ctx, const std::string& method,
                                      const std::string& path, const Json* body, Json* reply) {
  if (url_.empty()) return Fail("relay is not configured");
  if (!StartsWith(url_, "ws://")) return Fail("unsupported relay URL scheme");
  std::string hostport = url_.substr(5);
  hostport = hostport.substr(0, hostport.find_first_of("/?#"));
  size_t colon = hostport.rfind(':');
  // The port follows the last colon, or is 80 without one. Only the port steers the connection: it
  // goes to loopback whatever host the URL names, and the host appears just in the Host header.
  int port = colon == std::string::npos ? 80 : std::stoi(hostport.substr(colon + 1));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return Fail(ErrnoError("dial tcp 127.0.0.1:" + std::to_string(port), err));
  }
  std::string payload = body ? DumpJson(*body) : "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nAuthorization: Bearer " + token_ + "\r\nX-Tiderun-Host-ID: " + host_id_ +
                    "\r\nAccept: application/json\r\n";
  if (body) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
         payload;
  if (!WriteAll(fd, req)) {
    close(fd);
    return Fail("write relay request");
  }
  std::string buf;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      ctx.Remaining(std::chrono::seconds(15)));
  // The condition is never met, so reading goes on until the server closes, which the request
  // asked for with "Connection: close". The end of the stream marks the end of the reply;
  // Content-Length is not consulted.
  bool complete = ReadUntil(fd, buf, limit, [](const std::string&) { return false; });
  close(fd);
  if (!complete) return Fail("relay request timed out");
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return Fail("malformed relay reply");
  std::string first = buf.substr(0, buf.find("\r\n"));
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found": the first three characters give the status,
  // and the whole text is the last choice for the failure reason.
  std::string status_line = first.substr(first.find(' ') + 1);
  int status = std::stoi(status_line.substr(0, 3));
  std::string text = buf.substr(end + 4, 1048576);

  if (status >= 200 && status <= 299) {
    if (reply == nullptr) return {};
    auto decoded = ParseJson(text);
    if (!decoded) return FailWrap("decode relay response", decoded.error());
    *reply = std::move(*decoded);
    return {};
  }
  std::string reason;
  if (auto decoded = ParseJson(text); decoded && decoded->is_object()) {
    if (const Json* e = FindMember(*decoded, "error"); e != nullptr && e->is_string()) {
      reason = e->get<std::string>();
    }
  }
  if (reason.empty()) reason = TrimSpace(text);
  if (reason.empty()) reason = status_line;
  return Fail("relay request failed: " + reason);
}

}  // namespace tiderun::remote::testing
