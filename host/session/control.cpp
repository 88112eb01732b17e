/*
 * Passes control requests to the shared lease manager, which holds the lease state, and tells a
 * device when it has lost its lease. Takeover and owner revocation both change the lease first and
 * then end in publishControlRevoked, so the event reports something already done. Renewing and
 * releasing publish nothing.
 */
#include "host/session/control.h"

namespace tiderun::session {

Result<remote::Grant> Control::AcquireControl(const std::string& session_id,
                                              const std::string& device_id, bool takeover) {
  if (auto record = options_.store->Get(session_id); !record) return Fail(record.error());
  if (!takeover) return options_.leases->Acquire(session_id, device_id);
  auto taken = options_.leases->Takeover(session_id, device_id);
  if (!taken) return Fail(taken.error());
  // An empty previous_device means that nobody has to be told. The publisher's result is dropped
  // because the new grant already stands.
  if (!taken->previous_device.empty()) {
    (void)publishControlRevoked(session_id, taken->previous_device, kRevokedByTakeover);
  }
  return taken->grant;
}

Result<remote::Grant> Control::RenewControl(const std::string& session_id,
                                            const std::string& device_id,
                                            const std::string& lease_id) {
  return options_.leases->Renew(session_id, device_id, lease_id);
}

Status Control::ReleaseControl(const std::string& session_id, const std::string& device_id,
                               const std::string& lease_id) {
  return options_.leases->Release(session_id, device_id, lease_id);
}

Status Control::RevokeControl(const std::string& session_id) {
  auto holder = options_.leases->Revoke(session_id);
  if (!holder) return {};
  // Cancelling comes before publishing, so blocked agents are freed even when the publisher fails
  // and its error is returned.
  if (options_.cancel_approvals) options_.cancel_approvals(session_id);
  return publishControlRevoked(session_id, *holder, kRevokedByHost);
}

bool Control::RemoteControlled(const std::string& session_id) {
  return options_.leases->Holder(session_id).has_value();
}

Status Control::publishControlRevoked(const std::string& session_id,
                                      const std::string& device_id, const char* reason) {
  if (!options_.publisher) return {};
  model::Event event;
  event.type = kControlRevoked;
  event.device_id = device_id;
  event.session_id = session_id;
  event.payload = Json::object();
  event.payload["deviceId"] = device_id;
  event.payload["reason"] = reason;
  event.payload["sessionId"] = session_id;
  return options_.publisher(event);
}

}  // namespace tiderun::session
