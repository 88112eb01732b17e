// DeviceClient: a paired device's requests to its host through the relay,
// with end-to-end sealing checked on everything that carries terminal bytes.
//
// The client speaks through a Connection (the relay's device WebSocket in
// real use, a scripted fake in tests). Requests are answered in order;
// events and answers to requests sent without waiting (terminal input) that
// arrive while a call waits are kept and handed out by Next().
//
// Sealing: a device paired with a root key derives its terminal key and
// expects every snapshot and output chunk sealed ("v1") under the associated
// data the host uses; anything that is plain, or fails to open, is refused
// rather than shown. Its input is always sealed.
//
// One thread uses a client at a time; every call blocks with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/config.h"
#include "base/error.h"
#include "base/json.h"
#include "device/transport.h"
#include "proto/envelope.h"

namespace tiderun::device {

// A device's message channel to its host. Abstract so tests can script it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends a request and returns the request id it was given.
  [[nodiscard]] virtual Result<std::string> Send(const std::string& type, const Json& params) = 0;
  // The next message (response, event, relay notice). A time-out fails with
  // kTimedOut and leaves the connection usable.
  [[nodiscard]] virtual Result<Json> Receive(std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
};

inline constexpr char kTimedOut[] = "timed out waiting for a message";

// The relay's device WebSocket as a Connection.
[[nodiscard]] Result<std::unique_ptr<Connection>> ConnectToRelay(const Config& config,
                                                                 std::chrono::milliseconds timeout);

// What the host or the relay answered instead of a result: carried as the
// payload of the returned Error, whose text is the message.
struct Refusal {
  std::string code;     // "version_conflict", "not_authorized", "host_offline", ...
  std::string message;  // as sent
  Json result;          // the stored record of a version conflict; else null
};
// The refusal behind an error, or null for local failures.
const Refusal* RefusalOf(const Error& error);

struct SubscribeOptions {
  int columns = 80;
  int rows = 24;
  std::string replaces;  // the subscription this one replaces
  // "tmux-native-v1" asks for the native transport (with `native_nonce`, 32
  // hexadecimal characters); empty asks for the plain one. The host answers
  // with the transport it serves.
  std::string transport;
  std::string native_nonce;
};

struct Subscription {
  std::string id;
  std::string session_id;
  std::string snapshot;  // opened; for the native transport the start packet
  uint64_t sequence = 0;
  int columns = 0;
  int rows = 0;
  bool alternate = false;
  std::string transport;
};

struct Grant {
  std::string lease_id;
  int64_t expires_at_ms = 0;
};

class DeviceClient {
 public:
  // `terminal_key` is the device's derived terminal key, or empty for a
  // device paired without encryption.
  DeviceClient(std::unique_ptr<Connection> connection, std::string device_id, std::string terminal_key);
  ~DeviceClient();

  // Connects with a stored config; derives the terminal key from its root key.
  [[nodiscard]] static Result<std::unique_ptr<DeviceClient>> Open(
      const Config& config, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& device_id() const { return device_id_; }
  bool sealed() const { return !terminal_key_.empty(); }

  // One request and its result. "relay.error" answers fail with a Refusal.
  [[nodiscard]] Result<Json> Call(const std::string& type, const Json& params = Json::object(),
                                  std::chrono::milliseconds timeout = std::chrono::seconds(25));
  // A request whose answer is not waited for; it arrives later through Next().
  [[nodiscard]] Result<std::string> Post(const std::string& type, const Json& params);

  // Sessions, newest first (the "sessions" of "sessions.list").
  [[nodiscard]] Result<std::vector<Json>> ListSessions();
  // The session whose id is `name`, else the one whose display name is
  // `name`. Errors: "no session named %s", "%d sessions are named %s; use the id".
  [[nodiscard]] Result<Json> FindSession(const std::string& name);
  [[nodiscard]] Result<Json> CreateSession();
  [[nodiscard]] Result<Json> RenameSession(const std::string& session_id, const std::string& display_name,
                                           uint64_t expected_version);
  [[nodiscard]] Result<Json> StopSession(const std::string& session_id);

  [[nodiscard]] Result<Subscription> Subscribe(const std::string& session_id, const SubscribeOptions& options);
  [[nodiscard]] Status Unsubscribe(const std::string& subscription_id);

  [[nodiscard]] Result<Grant> Acquire(const std::string& session_id, bool takeover);
  [[nodiscard]] Result<Grant> Renew(const std::string& session_id, const std::string& lease_id);
  [[nodiscard]] Status Release(const std::string& session_id, const std::string& lease_id);
  [[nodiscard]] Status Resize(const std::string& session_id, const std::string& lease_id, int columns,
                              int rows);
  // Sends terminal input (sealed when the device has a key) and waits for
  // the host's answer.
  [[nodiscard]] Status Input(const std::string& session_id, const std::string& lease_id,
                             std::string_view bytes);
  // The same without waiting; the answer comes through Next().
  [[nodiscard]] Result<std::string> PostInput(const std::string& session_id, const std::string& lease_id,
                                              std::string_view bytes);

  // The "input" request parameters, sealed for this device when it has a key.
  [[nodiscard]] Result<Json> InputParams(const std::string& session_id, const std::string& lease_id,
                                         std::string_view bytes) const;

  // The next kept or arriving message. Fails with kTimedOut on time-out.
  [[nodiscard]] Result<Json> Next(std::chrono::milliseconds timeout);

  // The plain data of a "terminal.output" or "terminal.frame" event, opened
  // and checked. A device with a key refuses plain or unopenable data
  // ("refused terminal output: ..."); one without refuses sealed data.
  [[nodiscard]] Result<std::string> OpenOutput(const proto::Event& event) const;
  // The same for a sealed result member (`snapshot` with its `enc`).
  [[nodiscard]] Result<std::string> OpenResultBytes(std::string_view label, const std::string& session_id,
                                                    uint64_t sequence, const Json& result) const;

  void Close();

 private:
  std::unique_ptr<Connection> connection_;
  std::string device_id_;
  std::string terminal_key_;
  std::deque<Json> kept_;
};

}  // namespace tiderun::device
