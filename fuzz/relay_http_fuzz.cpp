// The relay's HTTP endpoints behind the transport. Input: method, target,
// authorization, X-Tiderun-Host-ID and body, separated by NUL bytes.
#include "fuzz/fuzz_support.h"
#include "fuzz/relay_fuzz_support.h"
#include "relay/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  auto& world = fuzz::World();
  // Every request comes from the same peer address and the Api lives across inputs, so ordinary
  // pairing limits would soon refuse them.
  static relay::Api api(*world.store, *world.hub, world.metrics,
                        relay::ApiOptions{.pairing_rate = 1e12, .pairing_burst = 1e12});
  std::string input = world.Expand(fuzz::AsText(data, size));
  // Splitting follows expansion, and `input` must outlive the fields taken from it.
  auto f = fuzz::Fields(input, '\0', 5);
  // Missing trailing fields become empty: an input with only method and target still gets three
  // more, keeping f[4] in range.
  f.resize(5);
  relay::HttpRequest request{.method = std::string(f[0]),
                             .target = std::string(f[1]),
                             .authorization = std::string(f[2]),
                             .host_id_header = std::string(f[3]),
                             .body = std::string(f[4]),
                             .peer_ip = "127.0.0.1"};
  auto response = api.Handle(request);
  if (response.status < 100 || response.status > 599) std::abort();
  return 0;
}
