// Control leases: at most one device at a time acts on a session (input,
// keys, resize, scroll).
//
// A device acquires a lease for a session, renews it while it keeps control
// and releases it; another device may take over; the owner may revoke it; a
// departing device loses all of its leases. Every grant, renewal and
// takeover runs for 60 seconds from now. A lease is live up to and including
// its expiry instant for its holder (validate, renew, release, holder), but
// blocks other devices only before that instant, so at the exact expiry a
// newcomer may acquire. Expired leases are removed lazily when validation or
// the holder query meets them. Leases live in memory and end with the host.
//
// Threads: one mutex serialises every operation; nothing blocks or publishes
// under it. Callers publish revocation events after the call has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace tiderun::remote {

// Error texts; the errors carry the kinds below so callers recognise them
// through any wrapping.
inline constexpr char kLeaseConflict[] = "terminal is controlled by another device";
inline constexpr char kLeaseInvalid[] = "terminal control lease is invalid or expired";
inline constexpr char kLeaseNotOwned[] = "terminal control lease is owned by another device";
inline constexpr ErrorKind kLeaseConflictKind{"lease conflict"};
inline constexpr ErrorKind kLeaseInvalidKind{"lease invalid"};
inline constexpr ErrorKind kLeaseNotOwnedKind{"lease not owned"};
// The device does not hold the control lease of the session: raised by the
// approvals (kNotController), here because the local API recognises it too
// and needs no more of this module than this header.
inline constexpr ErrorKind kLeaseNotHeldKind{"lease not held"};

inline constexpr std::chrono::seconds kLeaseDuration{60};

// What devices get back: the lease id and its expiry in Unix milliseconds.
struct Grant {
  std::string leaseId;
  int64_t expiresAtMs = 0;
};

// The result of a takeover: the device that lost control (empty when none)
// and the new grant.
struct TakeoverResult {
  std::string previous_device;
  Grant grant;
};

// A point in time as the lease manager sees it: the monotonic instant used
// for every comparison, and the wall time that goes into grants.
struct LeaseTime {
  std::chrono::steady_clock::time_point monotonic;
  int64_t unix_ms = 0;
};

class LeaseManager {
 public:
  using Clock = std::function<LeaseTime()>;
  using IdSource = std::function<Result<std::string>()>;

  // `clock` defaults to the steady and system clocks; `ids` to 24 random
  // bytes in hexadecimal (48 characters). Both are seams for tests.
  explicit LeaseManager(Clock clock = {}, IdSource ids = {});

  [[nodiscard]] Result<Grant> Acquire(const std::string& session_id, const std::string& device_id);
  [[nodiscard]] Result<Grant> Renew(const std::string& session_id, const std::string& device_id,
                                    const std::string& lease_id);
  [[nodiscard]] Status Release(const std::string& session_id, const std::string& device_id,
                               const std::string& lease_id);
  [[nodiscard]] Status Validate(const std::string& session_id, const std::string& device_id,
                                const std::string& lease_id);
  [[nodiscard]] Result<TakeoverResult> Takeover(const std::string& session_id,
                                                const std::string& device_id);
  // The device holding a live lease on the session.
  std::optional<std::string> Holder(const std::string& session_id);
  // Removes the session's lease; returns its device when it was live.
  std::optional<std::string> Revoke(const std::string& session_id);
  // Removes every lease of the device.
  void DisconnectDevice(const std::string& device_id);

 private:
  struct Lease {
    std::string id;
    std::string device_id;
    std::string session_id;
    std::chrono::steady_clock::time_point expires_at;
    int64_t expires_at_ms = 0;
  };

  // The session's lease when the id matches and it has not expired; removes
  // an expired lease.
  Result<Lease*> ValidateLocked(const std::string& session_id, const std::string& device_id,
                                const std::string& lease_id, const LeaseTime& now) REQUIRES(mu_);
  Lease MakeLease(std::string id, const std::string& session_id, const std::string& device_id,
                  const LeaseTime& now) const;

  // Constant after construction.
  const Clock clock_;
  const IdSource ids_;

  Mutex mu_;
  std::map<std::string, Lease> leases_ GUARDED_BY(mu_);  // by session id
};

}  // namespace tiderun::remote
