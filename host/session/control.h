// The session service's control operations: which phone may act on a
// session, and telling a phone that it lost control.
//
// Phones acquire, renew and release control through the remote handler; the
// owner revokes it from the app ("control.revoke"); a takeover by another
// phone revokes it too. Each revocation publishes a "control.revoked" event
// addressed to the device that lost control. The snapshot asks
// RemoteControlled for each session.
//
// Threads: safe from any thread; the lease manager has its own lock and
// events are published after it is released. Failures to publish never undo
// a lease change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "host/model/event.h"
#include "host/remote/lease.h"
#include "host/store/store.h"

namespace tiderun::session {

inline constexpr char kControlRevoked[] = "control.revoked";
inline constexpr char kRevokedByTakeover[] = "takeover";
inline constexpr char kRevokedByHost[] = "host";

class Control {
 public:
  struct Options {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<remote::LeaseManager> leases;
    model::Publisher publisher;  // empty: events go nowhere
    // Cancels the pending approval requests of a session when the owner
    // revokes its control; empty while approvals are not wired in.
    std::function<void(const std::string& session_id)> cancel_approvals;
  };
  explicit Control(Options options) : options_(std::move(options)) {}

  // Grants control of a known session: a plain acquire, or a takeover that
  // revokes another device's live lease (its device gets "control.revoked",
  // reason "takeover"). An unknown session fails with the store's error
  // before any lease is touched.
  [[nodiscard]] Result<remote::Grant> AcquireControl(const std::string& session_id,
                                                     const std::string& device_id, bool takeover);
  [[nodiscard]] Result<remote::Grant> RenewControl(const std::string& session_id,
                                                   const std::string& device_id,
                                                   const std::string& lease_id);
  [[nodiscard]] Status ReleaseControl(const std::string& session_id, const std::string& device_id,
                                      const std::string& lease_id);
  // The owner takes control back. Without a live lease nothing happens;
  // otherwise the session's pending approvals are cancelled and the former
  // holder gets "control.revoked" with reason "host"; the publisher's error
  // is returned.
  [[nodiscard]] Status RevokeControl(const std::string& session_id);
  // Whether a device holds a live lease on the session.
  bool RemoteControlled(const std::string& session_id);

  const std::shared_ptr<remote::LeaseManager>& leases() const { return options_.leases; }

 private:
  Status publishControlRevoked(const std::string& session_id, const std::string& device_id,
                               const char* reason);

  const Options options_;  // constant after construction
};

}  // namespace tiderun::session
