// What phones ask about approvals, and what happens when a phone leaves.
//
// Approval requests are not served by this host yet: no device ever has a
// pending request, and every answer names a request the host does not know.
// A departing device loses its terminal subscriptions and its control leases.
#include "host/session/service.h"

namespace tiderun::session {

inline constexpr char kApprovalNotFound[] = "approval request not found";

std::optional<Json> Service::PendingApproval(const std::string&) { return std::nullopt; }

Status Service::ApprovalRespond(const Context&, const std::string&, const std::string&,
                                const std::string&, std::string_view) {
  return Fail(kApprovalNotFound);
}

void Service::DisconnectRemoteDevice(const std::string& device_id) {
  streams_->DisconnectDevice(device_id);
  control_.leases()->DisconnectDevice(device_id);
}

}  // namespace tiderun::session
