// The relay's handling of WebSocket messages from a host and from a device.
// Input: one message per line; a line starting with '>' comes from the host,
// any other from the device. Both connections say hello with their own first
// lines, so the fuzzer also explores refused hellos.
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/relay_fuzz_support.h"

namespace {

class FakeLink : public tiderun::relay::Link {
 public:
  void Send(std::shared_ptr<const std::string> text) override {
    if (closed) return;
    sent_bytes += text->size();
  }
  void Close(uint16_t, std::string) override { closed = true; }
  void MarkReady(size_t limit) override { read_limit = limit; }
  const std::string& peer() const override { return peer_; }

  bool closed = false;
  size_t read_limit = 64 * 1024;
  size_t sent_bytes = 0;

 private:
  std::string peer_ = "127.0.0.1:40000";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  auto& world = fuzz::World();
  std::string input = world.Expand(fuzz::AsText(data, size));
  auto host = world.hub->NewHostPeer(world.host);
  auto device = world.hub->NewDevicePeer();
  auto host_link = std::make_shared<FakeLink>();
  auto device_link = std::make_shared<FakeLink>();
  host->OnOpen(host_link);
  device->OnOpen(device_link);
  for (std::string_view line : fuzz::Fields(input, '\n', 256)) {
    bool from_host = !line.empty() && line.front() == '>';
    if (from_host) line.remove_prefix(1);
    auto& link = from_host ? *host_link : *device_link;
    // The transport stops delivering after a close and never passes more
    // than the read limit.
    if (link.closed || line.size() > link.read_limit) continue;
    (from_host ? host : device)->OnMessage(std::string(line));
  }
  device->OnClosed("fuzz done");
  host->OnClosed("fuzz done");
  if (world.hub->HostCount() != 0 || world.hub->DeviceCount() != 0) std::abort();
  return 0;
}
