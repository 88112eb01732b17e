/*
 * Answers a stream of JSON requests on a Unix stream socket. Listen prepares the socket and Serve
 * accepts connections, giving each one that finds a free slot to a detached thread. There
 * ServeConnection takes one value at a time from a ValueReader, parses it, and has Dispatch look
 * the method up in a table whose entries call the LocalService. The answer is written before the
 * next request is read, so one connection has at most one call running. Threads share the service,
 * the options and the connection count through a reference-counted Shared.
 */
#include "host/api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "host/model/names.h"
#include "host/remote/lease.h"
#include "host/session/errors.h"

namespace tiderun::api {

using Clock = std::chrono::steady_clock;

// The constructor fills in the service and options before a thread can start, so they are read
// without a lock afterwards. The other members change while connections run and bring their own
// synchronisation.
struct Server::Shared {
  std::shared_ptr<LocalService> service;  // constant after construction
  ServerOptions options;                  // constant after construction
  std::once_flag first_request;
  // Raised by the accept loop alone and lowered by the connection threads. Streams handed to
  // ServeStream are not counted.
  std::atomic<int> active{0};
  Mutex slots_mu;     // guards nothing but the wait below
  CondVar slot_free;  // a connection thread ended
  // The default shutdown's timers; the last owner of this state joins them.
  Mutex timers_mu;
  // Destroying a jthread joins it, so whoever drops the last reference may wait out a timer still
  // sleeping.
  std::vector<std::jthread> timers GUARDED_BY(timers_mu);
};

// ---------------------------------------------------------------------------
// Listening

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test, assigning a listener to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    // The source gives up the descriptor, or its destructor would close the one held here.
    other.fd_ = -1;
  }
  return *this;
}

void Listener::Close() {
  // Descriptor 0 is valid, hence the test against zero and -1 as the mark for none. Clearing the
  // field matters because the system may soon give the same number to another file.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Bind fails when the path already exists, so an old socket file has to go first.
Result<Listener> Listen(const std::string& path) {
  struct stat st;
  // With lstat a symbolic link is judged as itself, so it is refused as a non-socket and not
  // followed to its target.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail("refusing to replace non-socket IPC path: " + path);
    // ENOENT means the file went away after the lstat, which is the result wanted here.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove stale IPC socket", errno));
    }
  } else if (errno != ENOENT) {
    return Fail(ErrnoError("inspect IPC socket", errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL: with the 108 bytes Linux gives
  // sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail("listen on IPC socket: socket path is too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("listen on IPC socket", errno));
  // From here the Listener owns the descriptor, so the early returns below close it too.
  Listener listener(fd);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    return Fail(ErrnoError("listen on IPC socket", errno));
  }
  if (chmod(path.c_str(), 0600) != 0) {
    // Closing may overwrite errno, so the reason chmod failed is kept first.
    int err = errno;
    listener.Close();
    return Fail(ErrnoError("secure IPC socket", err));
  }
  return listener;
}

// ---------------------------------------------------------------------------
// Reading a stream of JSON values

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The opening characters and the quote count as well, so values need no space between them:
// `1{"a":2}` is cut into `1` and `{"a":2}`.
bool EndsScalar(char c) {
  return IsJsonSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '"';
}

// Cuts the byte stream of one connection into the texts of consecutive JSON
// values without parsing them: it tracks nesting and strings only, and the
// parser judges each cut value. The connection's byte budget counts every
// byte read, so a client can never make the daemon hold more than the budget.
class ValueReader {
 public:
  // kEnd means the input stopped between values. kError covers a passed deadline, a failed read
  // and input that stops inside a value.
  enum class Outcome { kValue, kEnd, kError };

  // The budget belongs to the reader, not to a value, so it keeps shrinking from one request to
  // the next.
  ValueReader(int fd, size_t budget) : fd_(fd), budget_(budget) {}

  // Cuts the next value into `value` and leaves the bytes behind it buffered. With `{"a":1} 42 `
  // in the buffer, the first call takes bytes 0 to 7. The second drops those seven, skips the
  // space and returns `42` when it meets the last space.
  Outcome Next(Clock::time_point deadline, std::string& value) {
    // Drop what earlier values used.
    buf_.erase(0, start_);
    // Both offsets count from the front of buf_, so they must move with the erased bytes.
    scan_ -= start_;
    start_ = 0;
    for (;;) {
      // Scanning comes before reading: requests that arrived together are served from the buffer
      // without waiting on the socket.
      if (Scan()) {
        value.assign(buf_, start_, scan_ - start_);
        start_ = scan_;
        ResetScan();
        return Outcome::kValue;
      }
      if (eof_) {
        // A bare scalar ends with the input; anything else is cut short.
        if (began_ && !nested_ && !in_string_) {
          value.assign(buf_, start_, scan_ - start_);
          start_ = scan_;
          ResetScan();
          return Outcome::kValue;
        }
        // If only white space was left, the client finished properly. An open `{"a":` has begun
        // and is an error.
        return began_ ? Outcome::kError : Outcome::kEnd;
      }
      if (!Fill(deadline)) return Outcome::kError;
    }
  }

 private:
  // Clears what describes a single value. The offsets and eof_ belong to the stream and must
  // survive.
  void ResetScan() {
    began_ = nested_ = in_string_ = escaped_ = false;
    depth_ = 0;
  }

  // Advances over buffered bytes; true once a whole value lies in
  // buf_[start_, scan_).
  bool Scan() {
    // The state lives in members, so a value split over several reads resumes at scan_ and its
    // earlier bytes are not scanned again.
    while (scan_ < buf_.size()) {
      char c = buf_[scan_];
      if (!began_) {
        if (IsJsonSpace(c)) {
          ++scan_;
          // Moving the start along keeps leading white space out of the value.
          start_ = scan_;
          continue;
        }
        // The first byte is taken whatever it is. A stray `}` or `,` is thus cut as a one-byte
        // value for the parser to reject, and the scan still moves forward.
        began_ = true;
        if (c == '{' || c == '[') {
          nested_ = true;
          // One counter serves both kinds of bracket, so `[}` counts as complete here and fails
          // only in the parser.
          depth_ = 1;
        } else if (c == '"') {
          in_string_ = true;
        }
        ++scan_;
        continue;
      }
      if (in_string_) {
        ++scan_;
        // An escape covers just the next byte. In `"a\"b"` the backslash sets the flag and the
        // inner quote clears it, so the string ends at the last quote.
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          // A string inside an object or array only returns to the nesting scan. On its own it is
          // the whole value.
          if (!nested_) return true;
        }
        continue;
      }
      if (nested_) {
        ++scan_;
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) return true;
        }
        continue;
      }
      // A bare scalar (number, true, false, null, or garbage) ends before the
      // next delimiter.
      if (EndsScalar(c)) return true;
      // Not reached for the delimiter, which stays unread and is looked at again as the start of
      // what follows.
      ++scan_;
    }
    return false;
  }

  // True means there is something new to judge, either more bytes or eof_. False means the
  // deadline passed or the socket failed.
  bool Fill(Clock::time_point deadline) {
    // A spent budget looks like the end of input: whole values already buffered are still
    // returned, while an unfinished object, array or string becomes an error.
    if (budget_ == 0) {
      eof_ = true;
      return true;
    }
    for (;;) {
      // The time left is worked out again on each pass, so neither signals nor a client sending
      // byte by byte can stretch the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a full millisecond rounds to zero and counts as expired. A negative number must
      // not reach poll, which would take it as no limit.
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) return false;
      char chunk[16384];
      // The last read is cut to what remains: with 100 bytes of budget left, at most 100 are
      // requested. This also keeps the subtraction below from wrapping.
      size_t want = std::min(sizeof chunk, budget_);
      ssize_t n = recv(fd_, chunk, want, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      budget_ -= static_cast<size_t>(n);
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  size_t budget_;
  std::string buf_;
  size_t start_ = 0;  // where the value being cut begins
  size_t scan_ = 0;   // how far it has been scanned
  bool eof_ = false;
  bool began_ = false;
  bool nested_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

// Sends all of `data` or returns false. After a failure part of it may already be out, so the
// caller must not go on using the stream.
bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a vanished client into an error return in place of a SIGPIPE, which by
    // default ends the process. MSG_DONTWAIT is needed because poll promises some room, not enough
    // for the whole text, and a blocking send could outlast the deadline.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // The socket may take only a part: if 200000 of 300000 bytes go out, the next pass waits for
    // room for the other 100000.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Json ErrorResponse(const std::string& id, const char* code, const std::string& message,
                   const Json* data = nullptr) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  // Without details the field is left out altogether, not sent as null.
  if (data != nullptr && !data->is_null()) error["data"] = *data;
  Json response = Json::object();
  response["version"] = 1;
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

Json ResultResponse(const std::string& id, Json result) {
  Json response = Json::object();
  response["version"] = 1;
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

// The errors that have codes of their own, by kind; every other error is
// kOperationFailed.
struct KindCode {
  // Kinds are matched by address, so an error must point at the very object named in the table.
  const ErrorKind* kind;
  const char* code;
};
constexpr KindCode kErrorCodes[] = {
    {&model::kVersionConflictKind, kVersionConflict},
    {&kNotFoundKind, kNotFound},
    {&session::kConfirmationRequiredKind, kConfirmationRequired},
    {&model::kNameEmptyKind, kInvalidName},
    {&model::kNameTooLongKind, kInvalidName},
    {&model::kNameControlKind, kInvalidName},
};

// The protocol's answer to a failed operation, recognising the few errors
// that have codes of their own through any wrapping.
Json MapError(const std::string& id, const Error& err) {
  const char* code = kOperationFailed;
  for (const KindCode& entry : kErrorCodes) {
    if (err.kind() == entry.kind) code = entry.code;
  }
  // A version conflict comes with the stored record it carries.
  if (auto current = model::ConflictCurrent(err)) {
    Json data = Json::object();
    data["session"] = model::ToJson(*current);
    return ErrorResponse(id, code, err.text(), &data);
  }
  return ErrorResponse(id, code, err.text());
}

// Parameters of methods that take them: an absent or non-object `params`
// cannot be decoded; null decodes to all zero values.
struct Params {
  explicit Params(const Json* params)
      : reader(params != nullptr ? *params : kNull, /*null_ok=*/true) {
    if (params == nullptr) reader.SetError("unexpected end of JSON input");
  }
  // Static, so it outlasts every reader built on it.
  static inline const Json kNull = nullptr;
  JsonReader reader;
};

using Call = std::function<Result<Json>(Server::Shared&, const Context&, Params*)>;

// The flag and the call must agree. Without has_params the call receives a null pointer and must
// not use it; with it the pointer is always set, even when the request had no parameters.
struct Method {
  bool has_params;
  Call call;
};

template <typename T>
Result<Json> Encode(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return model::ToJson(*r);
}

Result<Json> OkObject(const Status& st) {
  if (!st) return Fail(st.error());
  return Json{{"ok", true}};
}

// Reports the state that was asked for once the change succeeded, whereas the overload below
// reports the state the service found.
Result<Json> EnabledObject(const Status& st, bool enabled) {
  if (!st) return Fail(st.error());
  return Json{{"enabled", enabled}};
}

Result<Json> EnabledObject(const Result<bool>& r) {
  if (!r) return Fail(r.error());
  return Json{{"enabled", *r}};
}

// The method table: name, whether `params` is read, and the call.
const std::map<std::string, Method, std::less<>>& Methods() {
  // Built once on first use, which the language makes thread-safe, and only read afterwards, so
  // connection threads share it without a lock.
  static const std::map<std::string, Method, std::less<>> table = {
      {"state.get",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return Encode(s.service->Snapshot(ctx));
        }}},
      {"session.create",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return Encode(s.service->Create(ctx));
        }}},
      {"session.reattach",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string session_id;
          if (!p->reader.String("sessionId", session_id).ok()) return Fail(p->reader.status().error());
          return Encode(s.service->Reattach(ctx, session_id));
        }}},
      {"session.rename",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string session_id, display_name;
          uint64_t expected = 0;
          p->reader.String("sessionId", session_id)
              .String("displayName", display_name)
              .Uint64("expectedVersion", expected);
          // The reads above are judged together here, before the service is called, so a badly
          // formed request changes nothing.
          if (!p->reader.ok()) return Fail(p->reader.status().error());
          return Encode(s.service->Rename(ctx, session_id, display_name, expected));
        }}},
      {"session.stop",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string session_id;
          bool confirmed = false;
          p->reader.String("sessionId", session_id).Bool("confirmed", confirmed);
          if (!p->reader.ok()) return Fail(p->reader.status().error());
          return Encode(s.service->Stop(ctx, session_id, confirmed));
        }}},
      {"session.focused",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return Encode(s.service->FocusedSession(ctx));
        }}},
      {"session.stopFocused",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return Encode(s.service->StopFocused(ctx));
        }}},
      {"settings.default-terminal",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string bundle_id;
          if (!p->reader.String("bundleId", bundle_id).ok()) return Fail(p->reader.status().error());
          if (auto st = s.service->SetDefaultTerminal(ctx, bundle_id); !st) return Fail(st.error());
          return Json{{"bundleId", bundle_id}};
        }}},
      {"host.registerApp",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          int pid = 0;
          if (!p->reader.Int("pid", pid).ok()) return Fail(p->reader.status().error());
          // Not an error for the client: the request succeeds with a null result and nothing is
          // watched.
          if (pid <= 0) return Json(nullptr);
          s.service->WatchAppProcess(ctx, pid);
          return Json{{"ok", true}};
        }}},
      {"host.shutdown",
       {false, [](Server::Shared& s, const Context&, Params*) -> Result<Json> {
          // This runs before the answer is written, so the callback has to return promptly for the
          // client to hear back.
          if (s.options.shutdown) s.options.shutdown();
          return Json{{"ok", true}};
        }}},
      {"agent.event",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          AgentReport report;
          p->reader.String("raw", report.raw)
              .String("tmuxSession", report.tmux_session)
              .String("agent", report.agent)
              .String("cwd", report.cwd);
          if (!p->reader.ok()) return Fail(p->reader.status().error());
          return OkObject(s.service->HandleAgentReport(ctx, report));
        }}},
      {"approval.await",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          ApprovalRequest request;
          int64_t timeout_ms = 0;
          p->reader.String("raw", request.raw)
              .String("tmuxSession", request.tmux_session)
              .Int64("timeoutMs", timeout_ms)
              .String("agent", request.agent);
          if (!p->reader.ok()) return Fail(p->reader.status().error());
          // A value out of range gets the default and is not clamped: 120000 is kept, while 0, -5
          // and 120001 all become 60000. The longest wait leaves 10 of the default 130 seconds for
          // writing the answer.
          request.timeout = std::chrono::milliseconds(
              timeout_ms >= 1 && timeout_ms <= 120000 ? timeout_ms : 60000);
          ApprovalOutcome outcome = s.service->ApprovalAwait(ctx, request);
          std::string decision = outcome.decision;
          if (decision.empty()) {
            // Nobody controls the session from a phone: the agent asks on the
            // computer itself.
            bool no_lease = outcome.error && outcome.error->Is(remote::kLeaseNotHeldKind);
            // Any other failure, and an empty decision without an error, denies. The request
            // itself still succeeds, so the caller gets a decision in every case.
            decision = no_lease ? "local" : "deny";
          }
          Logf("approval await decision=%s err=%s", decision.c_str(),
               outcome.error ? outcome.error->text().c_str() : "<nil>");
          return Json{{"decision", decision}};
        }}},
      {"agent.hooks.status",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->AgentHooksStatus(ctx));
        }}},
      {"agent.hooks.enable",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->EnableAgentHooks(ctx), true);
        }}},
      {"agent.hooks.disable",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->DisableAgentHooks(ctx), false);
        }}},
      {"codex.hooks.status",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->CodexHooksStatus(ctx));
        }}},
      {"codex.hooks.enable",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->EnableCodexHooks(ctx), true);
        }}},
      {"codex.hooks.disable",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return EnabledObject(s.service->DisableCodexHooks(ctx), false);
        }}},
      {"control.revoke",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string session_id;
          if (!p->reader.String("sessionId", session_id).ok()) return Fail(p->reader.status().error());
          if (auto st = s.service->RevokeControl(ctx, session_id); !st) return Fail(st.error());
          return Json{{"sessionId", session_id}};
        }}},
      {"pairing.create",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return s.service->CreatePairingOffer(ctx);
        }}},
      {"pairing.claims",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string offer_id;
          if (!p->reader.String("offerId", offer_id).ok()) return Fail(p->reader.status().error());
          return s.service->PairingClaims(ctx, offer_id);
        }}},
      {"pairing.confirm",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          PairingConfirmation c;
          p->reader.String("offerId", c.offer_id)
              .String("claimId", c.claim_id)
              .Bool("approved", c.approved)
              .StringList("permissions", c.permissions);
          if (!p->reader.ok()) return Fail(p->reader.status().error());
          return OkObject(s.service->ConfirmPairing(ctx, c));
        }}},
      {"pairing.devices",
       {false, [](Server::Shared& s, const Context& ctx, Params*) {
          return s.service->PairedDevices(ctx);
        }}},
      {"pairing.revoke",
       {true, [](Server::Shared& s, const Context& ctx, Params* p) -> Result<Json> {
          std::string device_id;
          if (!p->reader.String("deviceId", device_id).ok()) return Fail(p->reader.status().error());
          return OkObject(s.service->RevokeDevice(ctx, device_id));
        }}},
  };
  return table;
}

// Takes no lock around the call, so requests from different connections can reach the service at
// the same time.
Json Dispatch(Server::Shared& shared, const Context& ctx, int64_t version, const std::string& id,
              const std::string& method, const Json* params) {
  std::call_once(shared.first_request,
                 [&] { Logf("first local IPC request method=%s", method.c_str()); });
  // The version is judged before the method, so a request wrong in both gets the protocol error.
  if (version != 1) return ErrorResponse(id, kUnsupportedProtocol, kUnsupportedProtocolMessage);
  const auto& table = Methods();
  auto it = table.find(method);
  if (it == table.end()) return ErrorResponse(id, kUnknownMethod, kUnknownMethodMessage);
  std::optional<Params> decoded;
  // The decoded parameters live in this frame, so a call must not keep the pointer after it
  // returns.
  if (it->second.has_params) decoded.emplace(params);
  Result<Json> result = it->second.call(shared, ctx, decoded ? &*decoded : nullptr);
  if (!result) return MapError(id, result.error());
  return ResultResponse(id, std::move(*result));
}

std::string Encode(const Json& response, const std::string& id) {
  // A result that cannot be turned into text becomes an internal error under the same id. The
  // client still gets its line, and the exception does not escape into the connection thread,
  // where it would end the process.
  try {
    return DumpJson(response) + "\n";
  } catch (const Json::exception& e) {
    Logf("encode local API response: %s", e.what());
    return ErrorResponse(id, kInternalError, kInternalErrorMessage).dump() + "\n";
  }
}

// Owns `fd` and closes it on the way out. Holding the shared state by value keeps the service and
// the options reference below alive for the whole connection.
void ServeConnection(std::shared_ptr<Server::Shared> shared, Context stop, int fd) {
  const ServerOptions& options = shared->options;
  ValueReader reader(fd, options.connection_budget);
  std::string text;
  for (;;) {
    // Each request gets a fresh deadline, which also covers the idle time before it. By default a
    // client silent for 20 seconds is answered with an error and disconnected.
    auto outcome = reader.Next(Clock::now() + options.request_deadline, text);
    if (outcome == ValueReader::Outcome::kEnd) break;
    int64_t version = 0;
    std::string id, method;
    // Used after the JsonReader below is gone, so it has to point into `request`, which lives
    // until the end of this pass.
    const Json* params = nullptr;
    Result<Json> request = outcome == ValueReader::Outcome::kValue
                               ? ParseJson(text)
                               : Result<Json>(Fail("read request"));
    if (request) {
      JsonReader r(*request, /*null_ok=*/true);
      r.Int64("version", version).String("id", id).String("method", method);
      params = r.Raw("params");
      if (!r.ok()) request = Fail(r.status().error());
    }
    // The id is left empty because none was reliably read. The connection ends here, and requests
    // already buffered behind the bad one are dropped.
    if (!request) {
      // Best effort: the client may already be gone.
      std::string line = ErrorResponse("", kInvalidRequest, kInvalidRequestMessage).dump() + "\n";
      WriteAll(fd, line, Clock::now() + std::chrono::seconds(1));
      break;
    }
    // Set before the call, so it covers the work as well as the writing. It does not interrupt the
    // work: if an ordinary method takes 21 seconds against the default 20, WriteAll finds no time
    // left, sends nothing, and the connection closes.
    auto deadline = Clock::now() + (method == "approval.await" ? options.approval_deadline
                                                               : options.request_deadline);
    Json response = Dispatch(*shared, stop, version, id, method, params);
    if (!WriteAll(fd, Encode(response, id), deadline)) break;
  }
  close(fd);
}

// Shortages that may pass, interruptions, and clients that gave up before being accepted. Any
// other code makes Serve return.
bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == ECONNABORTED || err == EINTR || err == EAGAIN || err == EPROTO;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

Server::Server(std::shared_ptr<LocalService> service, ServerOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->service = std::move(service);
  shared_->options = std::move(options);
  // The default captures a plain pointer. A shared_ptr stored inside the state it refers to would
  // keep that state alive for ever.
  if (!shared_->options.shutdown) {
    // The options live in the state itself, so it outlives every call.
    shared_->options.shutdown = [shared = shared_.get()] {
      // Several connections may ask for a shutdown at once, and each adds a timer to the same
      // vector.
      MutexLock lock(shared->timers_mu);
      shared->timers.emplace_back([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGTERM);
      });
    };
  }
}

Server::~Server() = default;

int Server::active_connections() const { return shared_->active.load(); }

Json Server::Handle(const Context& ctx, int64_t version, const std::string& id,
                    const std::string& method, const Json* params) {
  return Dispatch(*shared_, ctx, version, id, method, params);
}

void Server::ServeStream(const Context& stop, int fd) { ServeConnection(shared_, stop, fd); }

// Runs on the accept loop's thread, the only one that raises the count, so a true answer still
// holds when the caller takes the slot. While it waits nothing more is accepted, and new clients
// queue in the socket's backlog.
bool Server::WaitForSlot(const Context& stop) {
  MutexLock lock(shared_->slots_mu);
  auto end = Clock::now() + shared_->options.busy_wait;
  while (shared_->active.load() >= shared_->options.max_connections) {
    // Short slices, so a stop is noticed.
    if (stop.Done() || Clock::now() >= end) return false;
    shared_->slot_free.WaitFor(lock, std::chrono::milliseconds(20));
  }
  return true;
}

Status Server::Serve(const Context& stop, Listener& listener) {
  // The watcher: cancelling the stop context wakes the accept loop, which then
  // returns; the caller closes the listener.
  int wake[2];
  // One byte is enough and is never read back, since the loop is about to end. Non-blocking mode
  // keeps the cancelling thread from getting stuck in the write.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("accept IPC connection", errno));
  }
  auto registration = stop.OnCancel([fd = wake[1]] { (void)!write(fd, "x", 1); });
  Status result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    // Checked before the results of poll, so once stopped the loop neither accepts a waiting
    // client nor reports a poll error.
    if (stop.Done()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("accept IPC connection", errno));
      break;
    }
    if (fds[0].revents == 0) continue;
    int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Kept at once, since later calls may change errno.
      int err = errno;
      if (stop.Done()) break;
      if (TemporaryAcceptError(err)) {
        // Out of descriptors or memory for a moment: keep serving those we
        // have and try again shortly, as a busy daemon must not die of it.
        if (err != EINTR && err != EAGAIN) {
          Logf("accept IPC connection: %s; retrying in %lld ms", ErrnoError(err).text().c_str(),
               static_cast<long long>(backoff.count()));
          std::this_thread::sleep_for(backoff);
          // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time. The
          // next successful accept goes back to 5.
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        }
        // EINTR and EAGAIN get here without a pause: nothing is short, and poll does the waiting.
        continue;
      }
      result = Fail(ErrnoError("accept IPC connection", err));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    if (!WaitForSlot(stop)) {
      // WaitForSlot gives false for a stop and for a full house alike. Only the second is
      // answered.
      if (stop.Done()) {
        close(fd);
        break;
      }
      // Best effort, like every refusal: the answer fits the socket buffer.
      std::string line =
          ErrorResponse("", kOperationFailed, kTooManyConnectionsMessage).dump() + "\n";
      // The accept loop itself writes this, so the short limit keeps a client that does not read
      // from holding up the others.
      WriteAll(fd, line, Clock::now() + std::chrono::milliseconds(100));
      close(fd);
      continue;
    }
    // Counted before the thread exists. If the thread did it, the loop could check the cap again
    // too early and go over it.
    shared_->active.fetch_add(1);
    try {
      // Detached: a connection reads with its own deadline, not with `stop`,
      // so joining it would hold a stopping daemon up to a request deadline.
      // It shares the state and the service instead.
      std::thread([shared = shared_, stop, fd] {
        ServeConnection(shared, stop, fd);
        {
          // Lowering the count under the lock keeps it from falling between the waiter's check and
          // its sleep, where the notification would be lost.
          MutexLock lock(shared->slots_mu);
          shared->active.fetch_sub(1);
        }
        // The thread's own reference keeps the condition variable alive here even if the Server is
        // gone.
        shared->slot_free.NotifyAll();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: drop this connection, keep the daemon.
      shared_->active.fetch_sub(1);
      // No thread took over the descriptor, so it is closed here. Nobody needs waking, because the
      // only waiter for a slot is this same thread.
      close(fd);
      Logf("serve IPC connection: %s", e.what());
    }
  }
  // The callback must be dropped before the pipe closes. Otherwise a late cancel could write its
  // byte to a descriptor number already reused for something else.
  registration = Context::Registration();
  close(wake[0]);
  close(wake[1]);
  return result;
}

}  // namespace tiderun::api
