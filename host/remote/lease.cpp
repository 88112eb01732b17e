#include "host/remote/lease.h"

#include "base/ids.h"

namespace tiderun::remote {
namespace {

LeaseTime SystemNow() {
  return LeaseTime{
      .monotonic = std::chrono::steady_clock::now(),
      .unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count(),
  };
}

Result<std::string> RandomLeaseID() { return RandomHex(24); }

}  // namespace

LeaseManager::LeaseManager(Clock clock, IdSource ids)
    : clock_(clock ? std::move(clock) : Clock(SystemNow)),
      ids_(ids ? std::move(ids) : IdSource(RandomLeaseID)) {}

LeaseManager::Lease LeaseManager::MakeLease(std::string id, const std::string& session_id,
                                            const std::string& device_id,
                                            const LeaseTime& now) const {
  return Lease{
      .id = std::move(id),
      .device_id = device_id,
      .session_id = session_id,
      .expires_at = now.monotonic + kLeaseDuration,
      .expires_at_ms = now.unix_ms + std::chrono::milliseconds(kLeaseDuration).count(),
  };
}

Result<Grant> LeaseManager::Acquire(const std::string& session_id, const std::string& device_id) {
  MutexLock lock(mu_);
  LeaseTime now = clock_();
  std::string id;
  auto it = leases_.find(session_id);
  if (it != leases_.end()) {
    const Lease& held = it->second;
    if (held.device_id != device_id && now.monotonic < held.expires_at) {
      return Fail(kLeaseConflict, kLeaseConflictKind);
    }
    if (held.device_id == device_id && now.monotonic <= held.expires_at) id = held.id;
  }
  if (id.empty()) {
    auto fresh = ids_();
    if (!fresh) return Fail(fresh.error());
    id = std::move(*fresh);
  }
  Lease lease = MakeLease(std::move(id), session_id, device_id, now);
  Grant grant{lease.id, lease.expires_at_ms};
  leases_.insert_or_assign(session_id, std::move(lease));
  return grant;
}

Result<LeaseManager::Lease*> LeaseManager::ValidateLocked(const std::string& session_id,
                                                          const std::string& device_id,
                                                          const std::string& lease_id,
                                                          const LeaseTime& now) {
  auto it = leases_.find(session_id);
  if (it == leases_.end()) return Fail(kLeaseInvalid, kLeaseInvalidKind);
  Lease& lease = it->second;
  if (now.monotonic > lease.expires_at) {
    leases_.erase(it);
    return Fail(kLeaseInvalid, kLeaseInvalidKind);
  }
  if (lease.id != lease_id) return Fail(kLeaseInvalid, kLeaseInvalidKind);
  if (lease.device_id != device_id) return Fail(kLeaseNotOwned, kLeaseNotOwnedKind);
  return &lease;
}

Result<Grant> LeaseManager::Renew(const std::string& session_id, const std::string& device_id,
                                  const std::string& lease_id) {
  MutexLock lock(mu_);
  LeaseTime now = clock_();
  auto lease = ValidateLocked(session_id, device_id, lease_id, now);
  if (!lease) return Fail(lease.error());
  Lease renewed = MakeLease((*lease)->id, session_id, device_id, now);
  **lease = renewed;
  return Grant{renewed.id, renewed.expires_at_ms};
}

Status LeaseManager::Release(const std::string& session_id, const std::string& device_id,
                             const std::string& lease_id) {
  MutexLock lock(mu_);
  auto lease = ValidateLocked(session_id, device_id, lease_id, clock_());
  if (!lease) return Fail(lease.error());
  leases_.erase(session_id);
  return {};
}

Status LeaseManager::Validate(const std::string& session_id, const std::string& device_id,
                              const std::string& lease_id) {
  MutexLock lock(mu_);
  auto lease = ValidateLocked(session_id, device_id, lease_id, clock_());
  if (!lease) return Fail(lease.error());
  return {};
}

Result<TakeoverResult> LeaseManager::Takeover(const std::string& session_id,
                                              const std::string& device_id) {
  MutexLock lock(mu_);
  LeaseTime now = clock_();
  std::string previous;
  auto it = leases_.find(session_id);
  if (it != leases_.end() && now.monotonic < it->second.expires_at) {
    if (it->second.device_id == device_id) {
      Lease extended = MakeLease(it->second.id, session_id, device_id, now);
      it->second = extended;
      return TakeoverResult{"", Grant{extended.id, extended.expires_at_ms}};
    }
    previous = it->second.device_id;
  }
  auto fresh = ids_();
  if (!fresh) return Fail(fresh.error());
  Lease lease = MakeLease(std::move(*fresh), session_id, device_id, now);
  Grant grant{lease.id, lease.expires_at_ms};
  leases_.insert_or_assign(session_id, std::move(lease));
  return TakeoverResult{std::move(previous), std::move(grant)};
}

std::optional<std::string> LeaseManager::Holder(const std::string& session_id) {
  MutexLock lock(mu_);
  auto it = leases_.find(session_id);
  if (it == leases_.end()) return std::nullopt;
  if (clock_().monotonic > it->second.expires_at) {
    leases_.erase(it);
    return std::nullopt;
  }
  return it->second.device_id;
}

std::optional<std::string> LeaseManager::Revoke(const std::string& session_id) {
  MutexLock lock(mu_);
  auto it = leases_.find(session_id);
  if (it == leases_.end()) return std::nullopt;
  bool live = clock_().monotonic <= it->second.expires_at;
  std::string device = it->second.device_id;
  leases_.erase(it);
  if (!live) return std::nullopt;
  return device;
}

void LeaseManager::DisconnectDevice(const std::string& device_id) {
  MutexLock lock(mu_);
  std::erase_if(leases_, [&](const auto& entry) { return entry.second.device_id == device_id; });
}

}  // namespace tiderun::remote
