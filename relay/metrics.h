// Counters of the relay, shown by /metrics in the Prometheus text format.
// Plain atomics: any thread adds, the metrics page reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tiderun::relay {

struct Metrics {
  using Counter = std::atomic<uint64_t>;
  std::atomic<int64_t> host_connections{0};
  std::atomic<int64_t> device_connections{0};
  Counter host_connections_total{0};
  Counter device_connections_total{0};
  Counter messages_device_to_host{0};
  Counter bytes_device_to_host{0};
  Counter messages_host_to_device{0};
  Counter bytes_host_to_device{0};
  Counter drops_overflow{0};     // connections closed for a full outbound queue
  Counter drops_no_route{0};     // host messages for no connected device
  Counter drops_bad_message{0};  // malformed messages from hosts or devices
  Counter drops_host_offline{0};  // device requests while the host is away
  Counter pairing_offers{0};
  Counter pairing_claims{0};
  Counter pairing_claims_refused{0};  // wrong secret, used secret, expired offer
  Counter pairing_approved{0};
  Counter pairing_denied{0};
  Counter auth_failures{0};
  Counter rate_limited{0};
  Counter revocations{0};

  std::string Text() const;
};

}  // namespace tiderun::relay
