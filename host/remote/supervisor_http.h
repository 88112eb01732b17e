// The relay supervisor as the pairing operations' RelayHttp: its host id,
// configuration and HTTP client make every request.
#pragma once

#include <memory>
#include <string>

#include "host/remote/relay_http.h"
#include "host/remote/supervisor.h"

namespace tiderun::remote {

class SupervisorHttp : public RelayHttp {
 public:
  explicit SupervisorHttp(std::shared_ptr<Supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  std::string HostID() const override { return supervisor_->host_id(); }
  Status HostRequest(const Context& ctx, const std::string& method, const std::string& path,
                     const Json* body, Json* reply) override {
    return supervisor_->HostRequest(ctx, method, path, body, reply);
  }

 private:
  const std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace tiderun::remote
