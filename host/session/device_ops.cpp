// What phones ask about approvals, and what happens when a phone leaves.
//
// The approval work is the Approvals component's; a departing device's
// pending requests are denied, and it loses its terminal subscriptions and
// its control leases.
#include "host/session/service.h"

namespace tiderun::session {

std::optional<Json> Service::PendingApproval(const std::string& device_id) {
  return approvals_.PendingApproval(device_id);
}

Status Service::ApprovalRespond(const Context& ctx, const std::string& device_id,
                                const std::string& request_id, const std::string& decision,
                                std::string_view signature) {
  return approvals_.ApprovalRespond(ctx, device_id, request_id, decision, std::string(signature));
}

void Service::DisconnectRemoteDevice(const std::string& device_id) {
  approvals_.CancelDevice(device_id);
  streams_->DisconnectDevice(device_id);
  control_.leases()->DisconnectDevice(device_id);
}

}  // namespace tiderun::session
