// Routing between hosts and their devices.
//
// The hub knows every connected host (by host id) and device (by device id).
// A device request goes to its host's connection under a relay-chosen request
// id, so requests of different devices never collide; the host's response is
// mapped back to the asking connection and its own request id. Host events go
// to one device or to every device of the host. When a device goes, the host
// hears "device.disconnected".
//
// Connections are `Link`s (link.h); the hub never blocks on one: sending only
// queues, and a connection whose queue overflows is closed by its transport.
//
// Thread safety: all maps are guarded by mu_; sends happen under it only to
// keep the order of relay.ready and what follows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "relay/link.h"
#include "relay/metrics.h"
#include "relay/store.h"

namespace tiderun::relay {

struct HubLimits {
  size_t max_message = 4 << 20;        // bytes of one message after the hello
  size_t max_pending_per_device = 64;  // unanswered requests of one device connection
};

class HostPeer;
class DevicePeer;

class Hub {
 public:
  Hub(Store& store, Metrics& metrics, HubLimits limits);
  ~Hub();

  // The handler of a new host connection whose token was checked at upgrade.
  std::shared_ptr<PeerHandler> NewHostPeer(const HostRecord& host);
  // The handler of a new device connection (it authenticates in its hello).
  std::shared_ptr<PeerHandler> NewDevicePeer();

  // Closes the device's connection at once ("device revoked").
  void DropDevice(const std::string& device_id, const std::string& reason);
  // Closes every connection (the relay is stopping).
  void CloseAll();

  size_t HostCount();
  size_t DeviceCount();

 private:
  friend class HostPeer;
  friend class DevicePeer;

  struct Pending {
    uint64_t host_serial;
    std::string device_id;
    uint64_t device_serial;
    std::string request_id;  // the device's own id
  };

  void AddHost(const std::shared_ptr<HostPeer>& host);
  void RemoveHost(HostPeer* host);
  void FromHost(HostPeer& host, std::string&& text);
  // Registers the device, replacing an older connection of it, and sends the
  // ready message.
  void AddDevice(const std::shared_ptr<DevicePeer>& device);
  void RemoveDevice(DevicePeer* device);
  void FromDevice(DevicePeer& device, const Json& request);

  // Tells the host that the device has gone.
  void NoticeDisconnectLocked(const DevicePeer& device) REQUIRES(mu_);
  // Answers the host's unanswered requests with "host_disconnected".
  void FailPendingLocked(uint64_t host_serial) REQUIRES(mu_);
  void SendHostStatusLocked(const std::string& host_id, bool online) REQUIRES(mu_);

  // Constant after construction.
  Store& store_;
  Metrics& metrics_;
  const HubLimits limits_;

  Mutex mu_;
  uint64_t next_serial_ GUARDED_BY(mu_) = 1;
  uint64_t next_request_ GUARDED_BY(mu_) = 1;
  std::map<std::string, std::shared_ptr<HostPeer>> hosts_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<DevicePeer>> devices_ GUARDED_BY(mu_);
  // Host id -> device ids.
  std::map<std::string, std::set<std::string>> host_devices_ GUARDED_BY(mu_);
  // Relay request id -> asker.
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The error message a relay sends to a device: a `Response` of type
// "relay.error" with the device's request id (when known).
std::string RelayErrorText(const std::string& request_id, const std::string& code,
                           const std::string& message);

}  // namespace tiderun::relay
