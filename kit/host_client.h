// The app's typed client of the daemon's local protocol.
//
// Each component that talks to the daemon (supervisor, model, menu, hotkeys,
// notice watcher, diagnostics) makes its own HostClient on defaultSocketPath().
// Every operation is one connection carrying one request: the envelope
// {"id","method","params","version"} is written with sorted keys and a fresh
// upper-case UUID id, the answer is decoded strictly, and every failure comes
// back as one HostClientError whose description() the app shows as it is. No
// call is retried here; callers decide (a time-out usually means "refresh").
//
// All operations block the calling thread for up to the transport's time-out
// per read or write; the app runs them off its main thread. A client holds no
// state between calls, so one client may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "kit/records.h"
#include "kit/transport.h"

namespace tiderun::kit {

template <class T>
using HostResult = std::expected<T, HostClientError>;

class HostClient {
 public:
  // `timeoutForTests` is passed to the transport (see UnixSocketTransport).
  explicit HostClient(std::string socketPath,
                      std::optional<std::chrono::milliseconds> timeoutForTests = {})
      : transport_(std::move(socketPath), timeoutForTests) {}

  // <state root>/tiderun.sock, the state root resolved by the same rule as the
  // daemon's (TIDERUN_STATE_ROOT when set and not empty). Computed on first use
  // from any thread and kept for the life of the process, so later changes of
  // the environment have no effect. Empty when no home directory is known;
  // calls on it then fail with connectionFailed.
  static const std::string& defaultSocketPath();

  HostResult<Snapshot> snapshot() const;                  // "state.get"
  HostResult<void> shutdown() const;                      // "host.shutdown"
  HostResult<void> registerApp(int32_t pid) const;        // "host.registerApp"
  HostResult<CreateSessionResult> createSession() const;  // "session.create"
  HostResult<AttachResult> reattach(const std::string& sessionId) const;
  // Always sends `confirmed` true: the app asks the user before it calls.
  HostResult<StopResult> stop(const std::string& sessionId) const;
  HostResult<TerminalSession> focusedSession() const;
  HostResult<StopResult> stopFocused() const;
  HostResult<RenameResult> rename(const std::string& sessionId, const std::string& displayName,
                                  uint64_t expectedVersion) const;
  HostResult<bool> enableAgentHooks() const;
  HostResult<bool> disableAgentHooks() const;
  HostResult<bool> enableCodexHooks() const;
  HostResult<bool> disableCodexHooks() const;
  HostResult<RevokeControlResult> revokeControl(const std::string& sessionId) const;
  HostResult<DefaultTerminalResult> setDefaultTerminal(const std::string& bundleId) const;
  HostResult<PairingOffer> createPairingOffer() const;
  HostResult<std::vector<PairingClaim>> pairingClaims(const std::string& offerId) const;
  // An answer with `ok` false fails with requestFailed ("本机服务未完成配对操作").
  HostResult<void> confirmPairing(const std::string& offerId, const std::string& claimId,
                                  bool approved, const std::vector<std::string>& permissions) const;
  HostResult<std::vector<PairedDevice>> pairedDevices() const;
  // An answer with `ok` false fails with requestFailed ("本机服务未完成设备撤销").
  HostResult<void> revokeDevice(const std::string& deviceId) const;

  // The request line of one call, as sent (exposed for tests): sorted keys,
  // `params` always present.
  static std::string encodeRequest(const std::string& id, const std::string& method,
                                   const nlohmann::json& params);
  // A fresh canonical upper-case UUID (version 4) text.
  static std::string newRequestID();

  const std::string& socketPath() const { return transport_.socketPath(); }

 private:
  template <class T>
  HostResult<T> call(const char* method, const nlohmann::json& params) const;

  UnixSocketTransport transport_;
};

}  // namespace tiderun::kit
