/*
 * Starts the relay first and then a daemon pointed at it, and pairs devices by playing both sides
 * of the exchange. Each pairing turns a new offer from the daemon's local API into payload text,
 * has a device claim it, and answers the claim through Confirm. Start must succeed before the
 * other calls: they need the daemon's socket, and the payload needs the host record that Start
 * keeps. The tmux helper addresses the server under the daemon's root.
 */
#include "e2e/rig.h"

#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "device/transport.h"
#include "testing/wait.h"

namespace tiderun::device::testing {

using namespace std::chrono_literals;
using tiderun::testing::WaitFor;

Rig::Rig(std::string relay_binary, std::string remote_binary)
    : relay_(std::move(relay_binary)), remote_binary_(std::move(remote_binary)) {}

Rig::~Rig() {
  // Null when Start was never called or the relay failed to start; the tmux socket path needs the
  // daemon's root.
  if (daemon_) {
    // Sessions end with the daemon's tmux server.
    (void)Tmux({"kill-server"});
    daemon_->Stop();
  }
}

Status Rig::Start(std::vector<EnvEdit> daemon_env) {
  if (auto s = relay_.Start(); !s) return s;
  // The URL and the token exist only once the relay has started, hence the order.
  daemon_env.push_back({"TIDERUN_RELAY_URL", relay_.url()});
  daemon_env.push_back({"TIDERUN_RELAY_HOST_TOKEN", relay_.token()});
  daemon_env.push_back({"TIDERUN_RELAY_HEARTBEAT_MS", "200"});
  daemon_ = std::make_unique<tiderun::testing::Daemon>(tiderun::testing::Daemon::Options{.env = daemon_env});
  if (auto s = daemon_->Start(); !s) return s;
  bool connected = WaitFor([&] {
    auto state = Local("state.get");
    // The last polled record stays in host_, where PairingPayload reads the device id.
    if (state) host_ = (*state)["host"];
    return state && host_["relayConnected"] == true;
  });
  if (!connected) return Fail("the daemon did not connect to the relay: " + daemon_->Log());
  return {};
}

Result<Json> Rig::Local(const std::string& method, std::optional<Json> params) const {
  auto reply = tiderun::testing::CallMethod(daemon_->socket(), method, std::move(params));
  if (!reply) return Fail(reply.error());
  if (reply->contains("error")) return Fail(method + ": " + DumpJson((*reply)["error"]));
  return (*reply)["result"];
}

Result<std::string> Rig::PairingPayload() const {
  auto offer = Local("pairing.create");
  if (!offer) return Fail(offer.error());
  std::string host_id = host_["macDeviceId"];
  // The payload carries the id without dashes: "ab-12" becomes "ab12".
  std::erase(host_id, '-');
  nlohmann::json payload = nlohmann::json::object();  // sorted keys, as the app writes them
  payload["t"] = "lf1";
  payload["r"] = relay_.url();
  payload["h"] = host_id;
  payload["o"] = (*offer)["offerId"];
  payload["c"] = (*offer)["claimSecret"];
  payload["e"] = (*offer)["expiresAtMs"];
  // An offer with an empty key yields a payload with no "k" field at all.
  if (!(*offer)["e2eeKey"].get<std::string>().empty()) payload["k"] = (*offer)["e2eeKey"];
  payload["n"] = "test mac";
  return payload.dump();
}

Status Rig::Confirm(const std::string& offer_id, const std::vector<std::string>& permissions) const {
  Json claims;
  bool claimed = WaitFor(
      [&] {
        auto c = Local("pairing.claims", Json{{"offerId", offer_id}});
        if (c) claims = *c;
        // Only a non-empty array ends the wait, which makes claims[0] below valid.
        return c && claims.is_array() && !claims.empty();
      },
      20s);
  if (!claimed) return Fail("no claim arrived for the offer");
  auto confirmed = Local("pairing.confirm", Json{{"offerId", offer_id},
                                                 {"claimId", claims[0]["claimId"]},
                                                 {"approved", true},
                                                 {"permissions", permissions}});
  if (!confirmed) return Fail(confirmed.error());
  return {};
}

// The counter rises before use, so the names run device1, device2 and never repeat within one rig.
std::string Rig::NewConfigDir() { return JoinPath(dirs_.path(), "device" + std::to_string(++next_dir_)); }

// One thread acts as device and owner, so the order matters: claim, confirm, then wait for
// approval. Waiting before Confirm would time out, since nobody else approves the claim.
Result<Config> Rig::Pair(const std::string& name, const std::vector<std::string>& permissions, bool e2ee) {
  auto text = PairingPayload();
  if (!text) return Fail(text.error());
  auto payload = device::ParsePairingPayload(*text);
  if (!payload) return Fail(payload.error());
  // The daemon's offer is untouched; only the device's side drops the key, so the saved config has
  // an empty e2ee_key.
  if (!e2ee) payload->e2ee_key.clear();
  auto keys = GenerateKeyPair();
  if (!keys) return Fail(keys.error());
  auto claim = device::ClaimOffer(*payload, {.device_name = name, .public_key = keys->public_key,
                                            .e2ee = e2ee ? "v1" : ""});
  if (!claim) return Fail(claim.error());
  if (auto s = Confirm(payload->offer_id, permissions); !s) return Fail(s.error());
  auto creds = device::WaitForApproval(*payload, *claim, 10s, {}, 100ms);
  if (!creds) return Fail(creds.error());
  Config config{.relay = payload->relay,
                .host_id = creds->host_id,
                .device_id = creds->device_id,
                .device_name = name,
                .device_token = creds->device_token,
                .permissions = creds->permissions,
                .e2ee_key = payload->e2ee_key,
                .private_key = keys->private_key,
                .public_key = keys->public_key};
  if (auto s = SaveConfig(NewConfigDir(), config); !s) return Fail(s.error());
  return config;
}

// The program makes the claim in its own process while this side answers it. The payload is parsed
// here only to learn the offer id.
Result<std::string> Rig::PairWithProgram(const std::string& name, const std::vector<std::string>& permissions) {
  auto text = PairingPayload();
  if (!text) return Fail(text.error());
  auto payload = device::ParsePairingPayload(*text);
  if (!payload) return Fail(payload.error());
  std::string dir = NewConfigDir();
  auto child = Spawn(Command{.path = remote_binary_,
                             .args = {"--config", dir, "pair", "--name", name, "-"},
                             .stdin_mode = Stdio::kPipe});
  if (!child) return Fail(child.error());
  // The payload goes in with a single write, and a short count is treated as failure.
  if (::write(child->stdin_fd(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
    return Fail("write the payload to tiderun-remote pair");
  }
  // Closing the pipe marks the end of input for a program that reads until then.
  child->CloseStdin();
  // The claim is answered before Wait, while the program is still running.
  if (auto s = Confirm(payload->offer_id, permissions); !s) return Fail(s.error());
  RunResult done = child->Wait();
  if (!done.Success()) return Fail("tiderun-remote pair: " + done.Describe() + ": " + done.out + done.err);
  return dir;
}

std::string Rig::tmux_socket() const { return JoinPath(daemon_->root(), "tmux", "tiderun.sock"); }

Result<std::pair<std::string, std::string>> Rig::CreateSession() const {
  auto created = Local("session.create");
  if (!created) return Fail(created.error());
  // A reference into the reply, valid while `created` lives; the returned pair holds its own
  // strings.
  const Json& s = (*created)["session"];
  return std::pair<std::string, std::string>{s["sessionId"], s["tmuxSessionName"]};
}

Result<std::string> Rig::Tmux(const std::vector<std::string>& args) const {
  // The explicit socket keeps these commands away from the user's own tmux server, and /dev/null
  // keeps the user's configuration out.
  std::vector<std::string> all = {"-u", "-S", tmux_socket(), "-f", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  // An empty TMUX keeps a test started inside tmux from looking nested.
  auto r = Run(Context::Background(), Command{.path = "/usr/bin/tmux", .args = all, .env = {{"TMUX", ""}},
                                              .timeout = 10s});
  if (!r) return Fail(r.error());
  // The message names args[0], so callers must pass at least the tmux command.
  if (!r->Success()) return Fail("tmux " + args[0] + ": " + r->Describe() + ": " + r->err);
  return r->out;
}

}  // namespace tiderun::device::testing
