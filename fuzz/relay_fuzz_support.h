// A relay's storage with one bound host and one approved device, shared by
// the relay's fuzz targets. Inputs name the secrets by placeholder
// ("@HOST_TOKEN@", "@DEVICE_TOKEN@", "@HOST_ID@", "@DEVICE_ID@", "@OFFER_ID@"),
// which are replaced with the real values, so seeds reach past
// authentication.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/store.h"

namespace tiderun::fuzz {

struct RelayWorld {
  std::unique_ptr<relay::Store> store;
  relay::Metrics metrics;
  std::unique_ptr<relay::Hub> hub;
  relay::HostRecord host;
  std::string host_token;
  std::string device_token;
  std::string device_id;
  std::string offer_id;

  // `input` with every placeholder replaced.
  std::string Expand(std::string_view input) const;
};

// Made once per process; aborts when the set-up fails.
RelayWorld& World();

}  // namespace tiderun::fuzz
