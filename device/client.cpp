#include "device/client.h"

#include "base/strings.h"
#include "base/codec.h"
#include "proto/e2ee.h"

namespace tiderun::device {

using Clock = std::chrono::steady_clock;

namespace {

// A missing key and a value of another type both give an empty string, so callers treat "absent"
// and "empty" alike.
std::string Str(const Json& object, const char* key) {
  const Json* v = FindMember(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

class RelayConnection : public Connection {
 public:
  explicit RelayConnection(std::unique_ptr<device::DeviceConnection> conn) : conn_(std::move(conn)) {}
  Result<std::string> Send(const std::string& type, const Json& params) override { return conn_->Send(type, params); }
  Result<Json> Receive(std::chrono::milliseconds timeout) override { return conn_->Receive(timeout); }
  void Close() override { conn_->socket().Close(); }

 private:
  std::unique_ptr<device::DeviceConnection> conn_;
};

// Builds an error whose text is for people and whose payload is the Refusal that RefusalOf later
// finds. The text falls back from message to code to a fixed phrase: code "busy" with no message
// reads "busy".
Error RefusalError(const Json& message) {
  const Json* e = FindMember(message, "error");
  Refusal r;
  if (e != nullptr && e->is_object()) {
    r.code = Str(*e, "code");
    r.message = Str(*e, "message");
  }
  if (const Json* res = FindMember(message, "result"); res != nullptr) r.result = *res;
  if (r.message.empty()) r.message = r.code.empty() ? "the request was refused" : r.code;
  // Copied out first, because r is moved into the payload while the text is still needed by the
  // Error.
  std::string text = r.message;
  return Error(std::move(text)).WithPayload(std::move(r));
}

}  // namespace

Result<std::unique_ptr<Connection>> ConnectToRelay(const Config& config, std::chrono::milliseconds timeout) {
  auto conn = device::DeviceConnection::Open(config.Credentials(),
                                            device::ClientOptions{.ca_file = config.ca_file, .timeout = timeout});
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<Connection>(new RelayConnection(std::move(*conn)));
}

// Null when the error carries no Refusal, such as a timeout. The pointer points into the error, so
// it must not outlive it.
const Refusal* RefusalOf(const Error& error) { return std::any_cast<Refusal>(&error.payload()); }

DeviceClient::DeviceClient(std::unique_ptr<Connection> connection, std::string device_id,
                           std::string terminal_key)
    : connection_(std::move(connection)), device_id_(std::move(device_id)), terminal_key_(std::move(terminal_key)) {}

DeviceClient::~DeviceClient() { Close(); }

// The key is decoded and derived before connecting, so a bad stored key fails without opening a
// connection. The terminal key depends on the root key and the device id together.
Result<std::unique_ptr<DeviceClient>> DeviceClient::Open(const Config& config, std::chrono::milliseconds timeout) {
  std::string terminal_key;
  if (!config.e2ee_key.empty()) {
    auto root = e2ee::DecodeKey(config.e2ee_key);
    if (!root) return Fail(root.error().Wrap("stored root key"));
    auto key = e2ee::TerminalKey(*root, config.device_id);
    if (!key) return Fail(key.error());
    terminal_key = std::move(*key);
  }
  auto conn = ConnectToRelay(config, timeout);
  if (!conn) return Fail(conn.error());
  return std::make_unique<DeviceClient>(std::move(*conn), config.device_id, std::move(terminal_key));
}

// May be called repeatedly, and the destructor does so. Messages already in kept_ stay, so Next
// can still return them after a close.
void DeviceClient::Close() {
  if (connection_) {
    connection_->Close();
    connection_.reset();
  }
}

// Sends one request and waits for its own answer, with the timeout covering the whole wait rather
// than each read. When it expires the request has already been sent and may still take effect; a
// late answer then turns up through Next.
Result<Json> DeviceClient::Call(const std::string& type, const Json& params, std::chrono::milliseconds timeout) {
  if (!connection_) return Fail("connection is closed");
  auto id = connection_->Send(type, params);
  if (!id) return Fail(id.error());
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The cast drops fractions of a millisecond, so 0.9 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for the answer to " + type);
    auto message = connection_->Receive(left);
    if (!message) {
      // A timed-out read is no failure in itself; the loop goes back to the deadline check, which
      // decides. Other errors end the call.
      if (message.error().text() == kTimedOut) continue;
      return Fail(message.error());
    }
    // Events and answers to posted requests land here. They are kept, not dropped, because Next is
    // the only way the caller will see them.
    if (!message->is_object() || Str(*message, "requestId") != *id) {
      kept_.push_back(std::move(*message));
      continue;
    }
    // Tested after the id match, so a refusal of some other request cannot fail this one.
    if (Str(*message, "type") == "relay.error") return Fail(RefusalError(*message));
    const Json* result = FindMember(*message, "result");
    // An answer without a result becomes an empty object, so a bare acknowledgement counts as
    // success.
    return result != nullptr ? *result : Json::object();
  }
}

// Returns the request id without waiting. The answer arrives later through Next, and the caller
// matches it by that id.
Result<std::string> DeviceClient::Post(const std::string& type, const Json& params) {
  if (!connection_) return Fail("connection is closed");
  return connection_->Send(type, params);
}

Result<Json> DeviceClient::Next(std::chrono::milliseconds timeout) {
  if (!kept_.empty()) {
    Json out = std::move(kept_.front());
    kept_.pop_front();
    return out;
  }
  if (!connection_) return Fail("connection is closed");
  return connection_->Receive(timeout);
}

Result<std::vector<Json>> DeviceClient::ListSessions() {
  auto result = Call("sessions.list");
  if (!result) return Fail(result.error());
  const Json* sessions = FindMember(*result, "sessions");
  // An empty array is a valid answer with no sessions; a missing one is an error.
  if (sessions == nullptr || !sessions->is_array()) return Fail("sessions.list: the answer has no sessions");
  return std::vector<Json>(sessions->begin(), sessions->end());
}

// Looks through all ids before any display name, so if one session has id "b" and another is named
// "b", the first wins. A name shared by two or more sessions is refused rather than guessed.
Result<Json> DeviceClient::FindSession(const std::string& name) {
  auto sessions = ListSessions();
  if (!sessions) return Fail(sessions.error());
  for (const auto& s : *sessions) {
    if (Str(s, "sessionId") == name) return s;
  }
  std::vector<Json> named;
  for (const auto& s : *sessions) {
    if (Str(s, "displayName") == name) named.push_back(s);
  }
  if (named.empty()) return Fail("no session named " + name);
  if (named.size() > 1) return Fail(Sprintf("%zu sessions are named %s; use the id", named.size(), name.c_str()));
  return named.front();
}

Result<Json> DeviceClient::CreateSession() { return Call("session.create"); }

Result<Json> DeviceClient::RenameSession(const std::string& session_id, const std::string& display_name,
                                         uint64_t expected_version) {
  return Call("session.rename",
              Json{{"sessionId", session_id}, {"displayName", display_name}, {"expectedVersion", expected_version}});
}

// Sends confirmed as true without asking anyone, so a caller that wants a prompt must show it
// first.
Result<Json> DeviceClient::StopSession(const std::string& session_id) {
  return Call("session.stop", Json{{"sessionId", session_id}, {"confirmed", true}});
}

Result<std::string> DeviceClient::OpenResultBytes(std::string_view label, const std::string& session_id,
                                                  uint64_t sequence, const Json& result) const {
  std::string enc = Str(result, "enc");
  auto bytes = Base64Decode(Str(result, "snapshot"));
  if (!bytes) return Fail("refused snapshot: not base64");
  if (terminal_key_.empty()) {
    if (!enc.empty()) return Fail("refused snapshot: sealed for a key this device does not have");
    return std::move(*bytes);
  }
  if (enc != e2ee::kVersion) return Fail("refused snapshot: the host sent it unsealed");
  auto plain = e2ee::Open(terminal_key_, *bytes, e2ee::AssociatedData(label, session_id, sequence));
  if (!plain) return Fail(plain.error().Wrap("refused snapshot"));
  return std::move(*plain);
}

Result<std::string> DeviceClient::OpenOutput(const proto::Event& event) const {
  if (terminal_key_.empty()) {
    if (!event.enc.empty()) return Fail("refused terminal output: sealed for a key this device does not have");
    return event.data;
  }
  if (event.enc != e2ee::kVersion) return Fail("refused terminal output: the host sent it unsealed");
  auto plain = e2ee::Open(terminal_key_, event.data,
                          e2ee::AssociatedData(event.type, event.session_id, event.sequence));
  if (!plain) return Fail(plain.error().Wrap("refused terminal output"));
  return std::move(*plain);
}

Result<Subscription> DeviceClient::Subscribe(const std::string& session_id, const SubscribeOptions& options) {
  Json params{{"sessionId", session_id}, {"columns", options.columns}, {"rows", options.rows}};
  // Optional fields are left out when empty instead of being sent as empty strings.
  if (!options.replaces.empty()) params["replacesSubscriptionId"] = options.replaces;
  if (!options.transport.empty()) params["transport"] = options.transport;
  if (!options.native_nonce.empty()) params["nativeNonce"] = options.native_nonce;
  auto result = Call("terminal.subscribe", params);
  if (!result) return Fail(result.error());
  Subscription sub;
  sub.session_id = session_id;
  JsonReader r(*result);
  r.String("subscriptionId", sub.id)
      .Uint64("sequence", sub.sequence)
      .Int("columns", sub.columns)
      .Int("rows", sub.rows)
      .Bool("alternate", sub.alternate)
      .String("transport", sub.transport);
  if (!r.ok()) return Fail(r.status().error().Wrap("terminal.subscribe"));
  if (sub.id.empty()) return Fail("terminal.subscribe: the answer has no subscription");
  // Must follow the reader, since sub.sequence is part of the associated data; a wrong sequence
  // would make a sealed snapshot fail to open.
  auto snapshot = OpenResultBytes("terminal.subscribe.result", session_id, sub.sequence, *result);
  if (!snapshot) return Fail(snapshot.error());
  sub.snapshot = std::move(*snapshot);
  return sub;
}

Status DeviceClient::Unsubscribe(const std::string& subscription_id) {
  auto result = Call("terminal.unsubscribe", Json{{"subscriptionId", subscription_id}});
  if (!result) return Fail(result.error());
  return {};
}

namespace {
// Takes the whole Result so that Acquire and Renew can pass Call's outcome straight in, errors
// included. An empty lease id is refused because renewing, releasing, resizing and input all send
// it back.
Result<Grant> ReadGrant(const Result<Json>& result) {
  if (!result) return Fail(result.error());
  Grant g;
  JsonReader r(*result);
  r.String("leaseId", g.lease_id).Int64("expiresAtMs", g.expires_at_ms);
  if (!r.ok() || g.lease_id.empty()) return Fail("control: the answer has no lease");
  return g;
}
}  // namespace

Result<Grant> DeviceClient::Acquire(const std::string& session_id, bool takeover) {
  return ReadGrant(Call("control.acquire", Json{{"sessionId", session_id}, {"takeover", takeover}}));
}

Result<Grant> DeviceClient::Renew(const std::string& session_id, const std::string& lease_id) {
  return ReadGrant(Call("control.renew", Json{{"sessionId", session_id}, {"leaseId", lease_id}}));
}

Status DeviceClient::Release(const std::string& session_id, const std::string& lease_id) {
  auto result = Call("control.release", Json{{"sessionId", session_id}, {"leaseId", lease_id}});
  if (!result) return Fail(result.error());
  return {};
}

Status DeviceClient::Resize(const std::string& session_id, const std::string& lease_id, int columns, int rows) {
  auto result = Call("terminal.resize",
                     Json{{"sessionId", session_id}, {"leaseId", lease_id}, {"columns", columns}, {"rows", rows}});
  if (!result) return Fail(result.error());
  return {};
}

Result<Json> DeviceClient::InputParams(const std::string& session_id, const std::string& lease_id,
                                       std::string_view bytes) const {
  Json params{{"sessionId", session_id}, {"leaseId", lease_id}};
  if (terminal_key_.empty()) {
    params["data"] = Base64Encode(bytes);
    return params;
  }
  auto sealed = e2ee::Seal(terminal_key_, bytes, e2ee::AssociatedData("terminal.input", session_id, 0));
  if (!sealed) return Fail(sealed.error().Wrap("seal input"));
  params["data"] = Base64Encode(*sealed);
  params["enc"] = e2ee::kVersion;
  return params;
}

Status DeviceClient::Input(const std::string& session_id, const std::string& lease_id, std::string_view bytes) {
  auto params = InputParams(session_id, lease_id, bytes);
  if (!params) return Fail(params.error());
  auto result = Call("terminal.input", *params);
  if (!result) return Fail(result.error());
  return {};
}

// Unlike Input, success here means only that the request was sent; a refusal, for instance of the
// lease, comes later as a message from Next.
Result<std::string> DeviceClient::PostInput(const std::string& session_id, const std::string& lease_id,
                                            std::string_view bytes) {
  auto params = InputParams(session_id, lease_id, bytes);
  if (!params) return Fail(params.error());
  return Post("terminal.input", *params);
}

}  // namespace tiderun::device
