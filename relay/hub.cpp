/*
 * Routes JSON messages between host connections and device connections. A connection's peer first
 * takes a hello, checks it with the store and enters the hub's maps; later messages go to FromHost
 * or FromDevice. A device request is forwarded under a relay id with an entry in pending_, and the
 * host's response finds the asking connection through that entry. Serials tell a connection from
 * its replacement under the same id. The maps, the pending entries and the serials are guarded by
 * mu_, which the methods ending in Locked expect to be held already.
 */
#include "relay/hub.h"

#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "relay/envelope_scan.h"

namespace tiderun::relay {
namespace {

// The text is immutable and reference counted, so a broadcast hands one buffer to many links
// without copying it.
std::shared_ptr<const std::string> Shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Starting from an explicit array makes an empty permission list come out as [] and not as null.
Json PermissionList(const std::vector<std::string>& permissions) {
  Json list = Json::array();
  for (const auto& p : permissions) list.push_back(p);
  return list;
}

// Text member of a parsed object, or empty when absent or not a string.
std::string StringMember(const Json& object, std::string_view key) {
  const Json* m = FindMember(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The size is counted in bytes and an empty text fails. The ranges are spelled out so that the
// result does not depend on the locale: "sessions.list" passes, "a/b" and "a b" do not.
bool ValidIdText(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// An absent or null version counts as version 1. The value must be an integer, so 1.0 and "1" are
// refused. A caller that needs the member to be present has to check that itself, as the host
// hello does.
bool SchemaVersionOk(const Json& object) {
  const Json* v = FindMember(object, "schemaVersion");
  return v == nullptr || v->is_null() || (v->is_number_integer() && v->get<int64_t>() == 1);
}

}  // namespace

// The request id is the one the device chose, or empty when the error cannot be tied to a request,
// as with a refused hello. The inner braces become a JSON object because both elements are pairs
// that begin with a string.
std::string RelayErrorText(const std::string& request_id, const std::string& code,
                           const std::string& message) {
  Json out;
  out["schemaVersion"] = 1;
  out["type"] = "relay.error";
  out["requestId"] = request_id;
  out["error"] = Json{{"code", code}, {"message", message}};
  return DumpJson(out);
}

// A host connection: the hello, then responses, events and heartbeats.
class HostPeer : public PeerHandler, public std::enable_shared_from_this<HostPeer> {
 public:
  HostPeer(Hub& hub, HostRecord host) : hub_(hub), host_(std::move(host)) {}

  void OnOpen(std::shared_ptr<Link> link) override { link_ = link; }

  void OnMessage(std::string&& text) override {
    if (ready_) {
      hub_.FromHost(*this, std::move(text));
      return;
    }
    // An empty refusal means that every check so far has passed. The chain stops at the first
    // problem, so the store is asked to bind only a host id that ValidIdText accepted.
    auto hello = ParseJson(text);
    std::string host_id;
    std::string refusal;
    if (!hello || !hello->is_object()) {
      refusal = "invalid host hello";
    } else if (StringMember(*hello, "type") != "host.hello") {
      refusal = "expected host.hello";
    } else if (!SchemaVersionOk(*hello) || FindMember(*hello, "schemaVersion") == nullptr) {
      refusal = "unsupported schemaVersion";
    } else {
      host_id = StringMember(*hello, "hostId");
      if (!ValidIdText(host_id, 128)) refusal = "invalid hostId";
    }
    if (refusal.empty()) {
      auto bound = hub_.store_.BindHost(host_, host_id);
      if (!bound) {
        refusal = bound.error().text();
      } else {
        // The bound record replaces the one given at construction, and its host_id is the key
        // under which the hub files this peer.
        host_ = *bound;
      }
    }
    auto link = link_.lock();
    // Returning with ready_ still false keeps OnClosed from removing a host that was not added.
    if (!link) return;
    if (!refusal.empty()) {
      hub_.metrics_.auth_failures++;
      Logf("relay: refused host %s from %s: %s", host_.name.c_str(), link->peer().c_str(), refusal.c_str());
      Json out;
      out["schemaVersion"] = 1;
      out["type"] = "relay.refused";
      out["error"] = refusal;
      link->Send(Shared(DumpJson(out)));
      link->Close(kClosePolicy, refusal);
      return;
    }
    // From here on messages go to the hub, and OnClosed will undo AddHost.
    ready_ = true;
    link->MarkReady(hub_.limits_.max_message);
    Json ready;
    ready["schemaVersion"] = 1;
    ready["type"] = "relay.ready";
    // Sent before AddHost, because once the peer is in the map device requests can be sent on this
    // link from other threads and could overtake relay.ready.
    link->Send(Shared(DumpJson(ready)));
    // An empty refusal implies that the hello parsed as an object, so it can be read here.
    Logf("relay: host %s (%s) connected from %s, version %s", host_.name.c_str(), ShortID(host_.host_id).c_str(),
         link->peer().c_str(), StringMember(*hello, "hostVersion").c_str());
    hub_.AddHost(shared_from_this());
  }

  void OnClosed(const std::string& reason) override {
    if (ready_) {
      Logf("relay: host %s (%s) disconnected: %s", host_.name.c_str(), ShortID(host_.host_id).c_str(),
           reason.c_str());
      hub_.RemoveHost(this);
    }
  }

  // A message for a link that no longer exists is dropped silently; the pending entries are
  // settled by RemoveHost, not here.
  void Send(std::shared_ptr<const std::string> text) {
    if (auto link = link_.lock()) link->Send(std::move(text));
  }
  void Close(uint16_t code, const std::string& reason) {
    if (auto link = link_.lock()) link->Close(code, reason);
  }

  const std::string& host_id() const { return host_.host_id; }
  uint64_t serial = 0;  // set by the hub under its mutex

 private:
  Hub& hub_;
  // Written only during the hello, before AddHost publishes the peer, so host_id() can be read
  // later without further locking.
  HostRecord host_;
  // Weak, so that the peer does not keep its connection alive; each use has to lock it and cope
  // with a null result.
  std::weak_ptr<Link> link_;
  bool ready_ = false;  // only touched on the connection's strand
};

// A device connection: the hello with the device token, then requests.
class DevicePeer : public PeerHandler, public std::enable_shared_from_this<DevicePeer> {
 public:
  explicit DevicePeer(Hub& hub) : hub_(hub) {}

  void OnOpen(std::shared_ptr<Link> link) override { link_ = link; }

  void OnMessage(std::string&& text) override {
    auto link = link_.lock();
    if (!link) return;
    if (!ready_) {
      Hello(*link, text);
      return;
    }
    auto request = ParseJson(text);
    std::string problem;
    std::string request_id;
    if (!request) {
      problem = "message is not valid JSON";
    } else if (!request->is_object()) {
      problem = "message is not a JSON object";
    } else {
      const Json* id = FindMember(*request, "requestId");
      if (id && id->is_string()) request_id = id->get<std::string>();
      std::string type = StringMember(*request, "type");
      if (request_id.empty() || request_id.size() > 128) {
        problem = "requestId must be a non-empty string of at most 128 bytes";
        // An id of 129 bytes, say, is not echoed back: the error goes out with an empty requestId.
        request_id.clear();
      } else if (!SchemaVersionOk(*request)) {
        problem = "unsupported schemaVersion";
      } else if (!ValidIdText(type, 64) || StartsWith(type, "relay.") || StartsWith(type, "host.") ||
                 type == "device.disconnected" || type == "device.hello") {
        // These names belong to the hub and to the hello. FromDevice forwards the type as it came,
        // so a device that sent device.disconnected would look to the host like the hub's own
        // notice.
        problem = "request type is not allowed";
      }
    }
    if (!problem.empty()) {
      // A bad request is counted and answered but the connection stays open, unlike a failed
      // hello, which closes it.
      hub_.metrics_.drops_bad_message++;
      link->Send(Shared(RelayErrorText(request_id, "invalid_request", problem)));
      return;
    }
    hub_.FromDevice(*this, *request);
  }

  void OnClosed(const std::string& reason) override {
    if (ready_) {
      Logf("relay: device %s disconnected: %s", ShortID(device_.device_id).c_str(), reason.c_str());
      hub_.RemoveDevice(this);
    }
  }

  void Send(std::shared_ptr<const std::string> text) {
    if (auto link = link_.lock()) link->Send(std::move(text));
  }
  void Close(uint16_t code, const std::string& reason) {
    if (auto link = link_.lock()) link->Close(code, reason);
  }

  const DeviceRecord& device() const { return device_; }
  uint64_t serial = 0;   // guarded by the hub's mutex
  // Counts the entries in pending_ that carry this peer's serial while it is connected. FromDevice
  // raises it and compares it with the limit; an answer or the loss of the host lowers it.
  size_t pending = 0;    // guarded by the hub's mutex

 private:
  // The code matters only when problem is set. It starts as invalid_request for a malformed hello,
  // turns to unauthorized once the token is looked up, and to internal_error when the store itself
  // fails.
  void Hello(Link& link, const std::string& text) {
    auto hello = ParseJson(text);
    std::string code = "invalid_request";
    std::string problem;
    if (!hello || !hello->is_object() || StringMember(*hello, "type") != "device.hello") {
      problem = "expected device.hello";
    } else if (!SchemaVersionOk(*hello)) {
      problem = "unsupported schemaVersion";
    } else {
      // The result has two layers: an error when the store failed, and an empty value when no
      // device matches the token. Hence the double dereference once both are ruled out.
      auto device = hub_.store_.AuthenticateDevice(StringMember(*hello, "token"));
      code = "unauthorized";
      if (!device) {
        code = "internal_error";
        problem = "relay storage failed";
        Logf("relay: device hello: %s", device.error().text().c_str());
      } else if (!*device) {
        problem = "invalid device token";
      } else if ((*device)->revoked_at_ms != 0) {
        problem = "device has been revoked";
      } else {
        device_ = **device;
      }
    }
    if (!problem.empty()) {
      hub_.metrics_.auth_failures++;
      Logf("relay: refused device from %s: %s", link.peer().c_str(), problem.c_str());
      link.Send(Shared(RelayErrorText("", code, problem)));
      link.Close(kClosePolicy, problem);
      return;
    }
    ready_ = true;
    link.MarkReady(hub_.limits_.max_message);
    Logf("relay: device %s (%s) connected from %s", ShortID(device_.device_id).c_str(), device_.name.c_str(),
         link.peer().c_str());
    // AddDevice also sends relay.ready, unlike the host side, where the peer sends it before being
    // added.
    hub_.AddDevice(shared_from_this());
    // A revocation that raced the hello: the store has the last word.
    auto fresh = hub_.store_.Device(device_.device_id);
    if (fresh && (!*fresh || (*fresh)->revoked_at_ms != 0)) {
      hub_.DropDevice(device_.device_id, "device revoked");
    }
  }

  Hub& hub_;
  DeviceRecord device_;  // set by the hello, then constant
  std::weak_ptr<Link> link_;
  bool ready_ = false;  // only touched on the connection's strand
};

Hub::Hub(Store& store, Metrics& metrics, HubLimits limits)
    : store_(store), metrics_(metrics), limits_(limits) {}

Hub::~Hub() = default;

// The peer keeps a reference to the hub, so the hub must outlive it. Creating a peer registers
// nothing; that happens after its hello.
std::shared_ptr<PeerHandler> Hub::NewHostPeer(const HostRecord& host) {
  return std::make_shared<HostPeer>(*this, host);
}

std::shared_ptr<PeerHandler> Hub::NewDevicePeer() { return std::make_shared<DevicePeer>(*this); }

size_t Hub::HostCount() {
  MutexLock lock(mu_);
  return hosts_.size();
}

size_t Hub::DeviceCount() {
  MutexLock lock(mu_);
  return devices_.size();
}

void Hub::AddHost(const std::shared_ptr<HostPeer>& host) {
  std::shared_ptr<HostPeer> old;
  {
    MutexLock lock(mu_);
    // A hello that finishes after CloseAll took its copies of the maps is turned away here and
    // does not enter the map.
    if (closed_) {
      host->Close(kCloseGoingAway, "relay is stopping");
      return;
    }
    host->serial = next_serial_++;
    // Indexing creates an empty slot for a host not yet connected, so old is null in that case and
    // holds the earlier connection otherwise.
    auto& slot = hosts_[host->host_id()];
    old = std::move(slot);
    slot = host;
    if (old) {
      // The old connection's answers would no longer be matched, so its requests fail now. Devices
      // get no status message, because for them the host stays online.
      FailPendingLocked(old->serial);
    } else {
      SendHostStatusLocked(host->host_id(), true);
    }
  }
  if (old) old->Close(kCloseNormal, "replaced by a newer connection");
}

void Hub::RemoveHost(HostPeer* host) {
  MutexLock lock(mu_);
  FailPendingLocked(host->serial);
  auto it = hosts_.find(host->host_id());
  // A replaced connection finds another peer in the slot. It must then neither erase the newer one
  // nor report the host as offline.
  if (it != hosts_.end() && it->second.get() == host) {
    hosts_.erase(it);
    SendHostStatusLocked(host->host_id(), false);
  }
}

// Walks the whole table and drops the entries sent to that host connection. The device's serial is
// compared too, so a device that has reconnected under the same id gets no error for a request its
// new connection did not make.
void Hub::FailPendingLocked(uint64_t host_serial) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.host_serial != host_serial) {
      ++it;
      continue;
    }
    auto device = devices_.find(it->second.device_id);
    if (device != devices_.end() && device->second->serial == it->second.device_serial) {
      device->second->pending--;
      device->second->Send(Shared(RelayErrorText(it->second.request_id, "host_disconnected",
                                                 "the host disconnected before answering")));
    }
    it = pending_.erase(it);
  }
}

// Tells the connected devices of the host about the change. Callers hold the lock, so a device
// sees the changes in the order in which the map went through them.
void Hub::SendHostStatusLocked(const std::string& host_id, bool online) {
  auto ids = host_devices_.find(host_id);
  if (ids == host_devices_.end()) return;
  Json status;
  status["schemaVersion"] = 1;
  status["type"] = "relay.host.status";
  status["hostId"] = host_id;
  status["online"] = online;
  auto text = Shared(DumpJson(status));
  for (const auto& id : ids->second) {
    auto device = devices_.find(id);
    if (device != devices_.end()) device->second->Send(text);
  }
}

void Hub::FromHost(HostPeer& host, std::string&& text) {
  // Events are most of what a host sends and go out as they came, so only
  // the members that route them are read; a response is decoded in full.
  auto head = ScanEnvelope(text);
  if (!head) {
    metrics_.drops_bad_message++;
    return;
  }
  // The text is empty unless the member is a string, so an absent, null or empty requestId all
  // mean that this is not a response.
  const std::string& request_id = head->request_id.text;
  const std::string& type = head->type.text;
  if (head->request_id.kind == EnvelopeMember::kOther || (request_id.empty() && type.empty())) {
    metrics_.drops_bad_message++;  // neither a response nor an event
    return;
  }

  if (!request_id.empty()) {
    // A response: back to the asking connection under its own request id.
    auto message = ParseJson(text);
    // Points into message, which must stay alive and unchanged in shape until the id has been
    // replaced below.
    const Json* id_member = message ? FindMember(*message, "requestId") : nullptr;
    if (id_member == nullptr) {
      metrics_.drops_bad_message++;  // not reached: the scan read the same text
      return;
    }
    std::shared_ptr<DevicePeer> device;
    std::string original;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(request_id);
      // The serial check lets a host answer only requests that went to this very connection, even
      // if it names an id in use elsewhere.
      if (it == pending_.end() || it->second.host_serial != host.serial) {
        // Ids starting with "relay-" come from NoticeDisconnectLocked and are not entered in
        // pending_, so an answer to one is expected to miss and is not counted as a drop.
        if (!StartsWith(request_id, "relay-")) metrics_.drops_no_route++;
        return;
      }
      auto d = devices_.find(it->second.device_id);
      if (d != devices_.end() && d->second->serial == it->second.device_serial) {
        device = d->second;
        device->pending--;
      }
      // Taken out before the erase destroys the entry. The entry goes even when the device has
      // left, so a second answer finds nothing.
      original = std::move(it->second.request_id);
      pending_.erase(it);
    }
    if (!device) {
      metrics_.drops_no_route++;
      return;
    }
    // Keep the member where it is; keys may come in any case.
    const_cast<Json&>(*id_member) = original;
    auto out = Shared(DumpJson(*message));
    metrics_.messages_host_to_device++;
    metrics_.bytes_host_to_device += out->size();
    device->Send(std::move(out));
    return;
  }
  if (type == "host.heartbeat" || type == "host.hello") return;

  // An event: to one device, or to every device of the host when deviceId is
  // empty. The host's own text goes out unchanged.
  const std::string& target = head->device_id.text;
  auto shared = Shared(std::move(text));
  std::vector<std::shared_ptr<DevicePeer>> targets;
  {
    MutexLock lock(mu_);
    if (!target.empty()) {
      auto d = devices_.find(target);
      // A host reaches only its own devices; naming another host's device ends as a drop with no
      // route.
      if (d != devices_.end() && d->second->device().host_id == host.host_id()) targets.push_back(d->second);
    } else if (auto ids = host_devices_.find(host.host_id()); ids != host_devices_.end()) {
      for (const auto& id : ids->second) {
        auto d = devices_.find(id);
        if (d != devices_.end()) targets.push_back(d->second);
      }
    }
  }
  if (targets.empty()) {
    metrics_.drops_no_route++;
    return;
  }
  // Counted per delivery: an event of 200 bytes sent to three devices adds 3 messages and 600
  // bytes.
  metrics_.messages_host_to_device += targets.size();
  metrics_.bytes_host_to_device += targets.size() * shared->size();
  // The shared pointers in targets keep the peers alive here, after the lock has been released.
  for (auto& d : targets) d->Send(shared);
}

void Hub::AddDevice(const std::shared_ptr<DevicePeer>& device) {
  std::shared_ptr<DevicePeer> old;
  {
    MutexLock lock(mu_);
    if (closed_) {
      device->Close(kCloseGoingAway, "relay is stopping");
      return;
    }
    const DeviceRecord& record = device->device();
    // Assigned before the peer can be found in the map, since pending entries are matched by this
    // number and not by the device id alone.
    device->serial = next_serial_++;
    auto& slot = devices_[record.device_id];
    old = std::move(slot);
    slot = device;
    host_devices_[record.host_id].insert(record.device_id);
    if (old) {
      // The host forgets the old connection's subscriptions before the new
      // connection's first request reaches it.
      NoticeDisconnectLocked(*old);
      // The old connection's requests are dropped without an error to it. An answer that still
      // arrives for one of them misses in pending_ and is counted as having no route.
      for (auto it = pending_.begin(); it != pending_.end();) {
        it = it->second.device_serial == old->serial ? pending_.erase(it) : std::next(it);
      }
    }
    Json ready;
    ready["schemaVersion"] = 1;
    ready["type"] = "relay.ready";
    ready["deviceId"] = record.device_id;
    ready["hostId"] = record.host_id;
    ready["permissions"] = PermissionList(record.permissions);
    // Read under the lock that AddHost and RemoveHost also take. As relay.ready is sent before the
    // lock is released, a later status change or event cannot come ahead of it.
    ready["hostOnline"] = hosts_.count(record.host_id) > 0;
    device->Send(Shared(DumpJson(ready)));
  }
  if (old) old->Close(kCloseNormal, "replaced by a newer connection");
}

void Hub::RemoveDevice(DevicePeer* device) {
  MutexLock lock(mu_);
  // Done before the check for a replacement, and matched by serial, so the requests of a newer
  // connection of the same device are left alone.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->second.device_serial == device->serial ? pending_.erase(it) : std::next(it);
  }
  const DeviceRecord& record = device->device();
  auto it = devices_.find(record.device_id);
  if (it == devices_.end() || it->second.get() != device) return;  // replaced: already noticed
  devices_.erase(it);
  auto ids = host_devices_.find(record.host_id);
  if (ids != host_devices_.end()) {
    ids->second.erase(record.device_id);
    // Sets that become empty are removed, so the map does not keep hosts without connected
    // devices.
    if (ids->second.empty()) host_devices_.erase(ids);
  }
  NoticeDisconnectLocked(*device);
}

// Lets the host forget what it holds for this connection. The id shares the counter of the
// forwarded requests but has its own prefix and no pending entry. With no host connected there is
// nobody to tell.
void Hub::NoticeDisconnectLocked(const DevicePeer& device) {
  auto host = hosts_.find(device.device().host_id);
  if (host == hosts_.end()) return;
  Json notice;
  notice["schemaVersion"] = 1;
  notice["type"] = "device.disconnected";
  notice["requestId"] = "relay-" + std::to_string(next_request_++);
  notice["hostId"] = device.device().host_id;
  notice["deviceId"] = device.device().device_id;
  notice["permissions"] = PermissionList(device.device().permissions);
  host->second->Send(Shared(DumpJson(notice)));
}

// Builds a new message instead of passing the device's text on. Host id, device id and permissions
// come from the stored record, so values the device wrote for them have no effect; besides those,
// only type and params are taken over.
void Hub::FromDevice(DevicePeer& device, const Json& request) {
  const DeviceRecord& record = device.device();
  std::string request_id = StringMember(request, "requestId");
  std::shared_ptr<HostPeer> host;
  std::string error_code, error_message;
  std::shared_ptr<const std::string> out;
  {
    MutexLock lock(mu_);
    auto h = hosts_.find(record.host_id);
    auto self = devices_.find(record.device_id);
    // Checked under the lock: a connection that has been replaced or removed must not add a
    // pending entry, since its cleanup may already have run.
    if (self == devices_.end() || self->second.get() != &device) {
      return;  // replaced or revoked meanwhile
    } else if (h == hosts_.end()) {
      error_code = "host_offline";
      error_message = "the host is not connected to the relay";
      metrics_.drops_host_offline++;
    } else if (device.pending >= limits_.max_pending_per_device) {
      // The count covers unanswered requests, so with a limit of 2 the third is refused until one
      // of the others is answered.
      error_code = "too_many_requests";
      error_message = "too many unanswered requests";
    } else {
      host = h->second;
      // Devices choose their own ids and two may pick the same one. If a device sends "a1" and the
      // counter stands at 5, the host sees "rq-5", and FromHost puts "a1" back into the answer.
      std::string relay_id = "rq-" + std::to_string(next_request_++);
      // Entered before the send, so that even an immediate answer finds its entry.
      pending_[relay_id] = Pending{host->serial, record.device_id, device.serial, request_id};
      device.pending++;
      Json forward;
      forward["schemaVersion"] = 1;
      forward["type"] = StringMember(request, "type");
      forward["requestId"] = relay_id;
      forward["hostId"] = record.host_id;
      forward["deviceId"] = record.device_id;
      forward["permissions"] = PermissionList(record.permissions);
      const Json* params = FindMember(request, "params");
      if (params && !params->is_null()) forward["params"] = *params;
      out = Shared(DumpJson(forward));
      metrics_.messages_device_to_host++;
      metrics_.bytes_device_to_host += out->size();
      // Sent under the lock so that requests reach the host in order.
      host->Send(out);
    }
  }
  // Sent after the lock is released, under the device's own request id, as no relay id was made
  // for a refused request.
  if (!error_code.empty()) device.Send(Shared(RelayErrorText(request_id, error_code, error_message)));
}

// Only closes the connection. The maps are cleaned up by RemoveDevice when the peer's OnClosed
// runs, and the copied pointer keeps the peer alive until Close returns.
void Hub::DropDevice(const std::string& device_id, const std::string& reason) {
  std::shared_ptr<DevicePeer> device;
  {
    MutexLock lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return;
    device = it->second;
  }
  device->Close(kClosePolicy, reason);
}

void Hub::CloseAll() {
  std::map<std::string, std::shared_ptr<HostPeer>> hosts;
  std::map<std::string, std::shared_ptr<DevicePeer>> devices;
  {
    MutexLock lock(mu_);
    // Set under the same lock as the copying, so a peer is either in the copies and closed below,
    // or arrives later and is turned away by AddHost or AddDevice. The maps themselves are left
    // for the OnClosed calls to empty.
    closed_ = true;
    hosts = hosts_;
    devices = devices_;
  }
  for (auto& [id, d] : devices) d->Close(kCloseGoingAway, "relay is stopping");
  for (auto& [id, h] : hosts) h->Close(kCloseGoingAway, "relay is stopping");
}

}  // namespace tiderun::relay
