// The real daemon and the real relay against each other, with a test phone
// speaking the relay's device protocol: the owner pairs the phone through the
// daemon's local API, the phone's request reaches the daemon and its answer
// comes back, the daemon's events reach the phone, and revoking the phone
// closes its connection.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "device/transport.h"
#include "e2e/relay_process.h"
#include "testing/testing.h"
#include "testing/wait.h"
#include "base/codec.h"
#include "proto/e2ee.h"

namespace tiderun::relay {

// These talk to the relay as a device does, through the device's transport.
using namespace device;
namespace {

using namespace std::chrono_literals;
using tiderun::testing::CallMethod;
using tiderun::testing::Daemon;
using tiderun::testing::WaitFor;
using relay::testing::RelayProcess;

std::string RandomPublicKey() {
  unsigned char key[32];
  EXPECT_EQ(RAND_bytes(key, sizeof key), 1);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < sizeof key; i += 3) {
    uint32_t v = static_cast<uint32_t>(key[i]) << 16;
    if (i + 1 < sizeof key) v |= static_cast<uint32_t>(key[i + 1]) << 8;
    if (i + 2 < sizeof key) v |= key[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < sizeof key ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < sizeof key ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Result<Json> Local(const Daemon& daemon, const std::string& method, std::optional<Json> params = std::nullopt) {
  auto reply = CallMethod(daemon.socket(), method, std::move(params));
  if (!reply) return Fail(reply.error());
  if (reply->contains("error")) return Fail(method + ": " + DumpJson((*reply)["error"]));
  return (*reply)["result"];
}

// The phone's terminal key, derived from the root key the QR code carried.
std::string TerminalKeyOf(const DeviceCredentials& creds) {
  auto root = e2ee::DecodeKey(creds.e2ee_key);
  EXPECT_TRUE(root) << root.error().text();
  auto key = e2ee::TerminalKey(root ? *root : "", creds.device_id);
  EXPECT_TRUE(key) << key.error().text();
  return key ? *key : "";
}

// Opens the base64 member `field` sealed under `label`, `session` and `seq`.
std::string OpenMember(const std::string& key, const Json& object, const char* field,
                       const std::string& label, const std::string& session, uint64_t seq) {
  auto bytes = Base64Decode(object.value(field, ""));
  EXPECT_TRUE(bytes) << DumpJson(object);
  if (!bytes) return "";
  auto plain = e2ee::Open(key, *bytes, e2ee::AssociatedData(label, session, seq));
  EXPECT_TRUE(plain) << label << " " << seq;
  return plain ? *plain : "";
}

void PhoneTerminal(DeviceConnection& phone, const DeviceCredentials& creds,
                   const std::string& session_id) {
  const std::string key = TerminalKeyOf(creds);
  auto listed = phone.Call("sessions.list");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ((*listed)["type"], "sessions.list.result") << DumpJson(*listed);
  bool found = false;
  for (const auto& s : (*listed)["result"]["sessions"]) found = found || s["sessionId"] == session_id;
  EXPECT_TRUE(found) << DumpJson(*listed);

  auto sub = phone.Call("terminal.subscribe",
                        Json{{"sessionId", session_id}, {"columns", 80}, {"rows", 24}});
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_EQ((*sub)["type"], "terminal.subscribe.result") << DumpJson(*sub);
  const Json& result = (*sub)["result"];
  EXPECT_EQ(result["enc"], "v1");
  EXPECT_EQ(result["transport"], "raw-v1");
  EXPECT_FALSE(OpenMember(key, result, "snapshot", "terminal.subscribe.result", session_id,
                          result["sequence"].get<uint64_t>())
                   .empty());

  auto control = phone.Call("control.acquire", Json{{"sessionId", session_id}});
  ASSERT_TRUE(control) << control.error().text();
  ASSERT_EQ((*control)["type"], "control.acquire.result") << DumpJson(*control);
  std::string lease = (*control)["result"]["leaseId"];

  // Plain input from a device with keys is refused; sealed input is typed.
  auto plain = phone.Call("terminal.input", Json{{"sessionId", session_id},
                                                 {"leaseId", lease},
                                                 {"data", Base64Encode("echo no\r")}});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)["error"]["message"], "could not open sealed input") << DumpJson(*plain);
  auto sealed = e2ee::Seal(key, "echo e2e-$((6*7))\r",
                           e2ee::AssociatedData("terminal.input", session_id, 0));
  ASSERT_TRUE(sealed);
  auto typed = phone.Call("terminal.input", Json{{"sessionId", session_id},
                                                 {"leaseId", lease},
                                                 {"enc", "v1"},
                                                 {"data", Base64Encode(*sealed)}});
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(DumpJson((*typed)["result"]), R"({"ok":true})") << DumpJson(*typed);

  std::string output;
  for (int i = 0; i < 200 && output.find("e2e-42") == std::string::npos; ++i) {
    auto event = phone.Receive(5s);
    ASSERT_TRUE(event) << event.error().text() << "\n" << output;
    if ((*event)["type"] != "terminal.output") continue;
    EXPECT_EQ((*event)["enc"], "v1") << DumpJson(*event);
    EXPECT_EQ((*event)["subscriptionId"], result["subscriptionId"]);
    output += OpenMember(key, *event, "data", "terminal.output", session_id,
                         (*event)["sequence"].get<uint64_t>());
  }
  EXPECT_NE(output.find("e2e-42"), std::string::npos) << output;
  EXPECT_EQ(output.find("echo no"), std::string::npos) << output;

  auto released = phone.Call("control.release", Json{{"sessionId", session_id}, {"leaseId", lease}});
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(DumpJson((*released)["result"]), R"({"ok":true})") << DumpJson(*released);
}

TEST(HostAndRelay, PairWatchAndRevokeThroughTheRealRelay) {
  RelayProcess relay(TIDERUN_RELAY_BINARY);
  ASSERT_TRUE(relay.Start());
  Daemon daemon({.env = {{"TIDERUN_RELAY_URL", relay.url()},
                         {"TIDERUN_RELAY_HOST_TOKEN", relay.token()},
                         {"TIDERUN_RELAY_HEARTBEAT_MS", "200"}}});
  ASSERT_TRUE(daemon.Start());
  Json host;
  ASSERT_TRUE(WaitFor([&] {
    auto state = Local(daemon, "state.get");
    if (state) host = (*state)["host"];
    return state && host["relayConnected"] == true;
  })) << DumpJson(host) << daemon.Log();
  EXPECT_EQ(host["relayError"], nullptr);
  EXPECT_EQ(daemon.Log().find(relay.token()), std::string::npos);

  // The owner opens the pairing page: an offer with its key.
  auto offer = Local(daemon, "pairing.create");
  ASSERT_TRUE(offer) << offer.error().text();
  std::string key_text = (*offer)["e2eeKey"];
  ASSERT_FALSE(key_text.empty());

  // The phone has only what the QR code carries.
  PairingPayload payload;
  payload.relay = relay.url();
  payload.host_id = host["macDeviceId"];
  std::erase(payload.host_id, '-');
  payload.offer_id = (*offer)["offerId"];
  payload.claim_secret = (*offer)["claimSecret"];
  payload.e2ee_key = key_text;
  std::string public_key = RandomPublicKey();
  auto pending = ClaimOffer(payload, {.device_name = "test phone", .public_key = public_key});
  ASSERT_TRUE(pending) << pending.error().text();

  // The claim shows on the pairing page; the owner allows control.
  auto claims = Local(daemon, "pairing.claims", Json{{"offerId", payload.offer_id}});
  ASSERT_TRUE(claims) << claims.error().text();
  ASSERT_EQ(claims->size(), 1u) << DumpJson(*claims);
  EXPECT_EQ((*claims)[0]["claimId"], pending->claim_id);
  EXPECT_EQ((*claims)[0]["deviceName"], "test phone");
  EXPECT_EQ((*claims)[0]["devicePublicKey"], public_key);
  auto confirmed = Local(daemon, "pairing.confirm",
                         Json{{"offerId", payload.offer_id},
                              {"claimId", pending->claim_id},
                              {"approved", true},
                              {"permissions", Json::array({"viewer", "controller"})}});
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  auto creds = WaitForApproval(payload, *pending, 10s, {}, 100ms);
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->permissions, (std::vector<std::string>{"viewer", "controller"}));

  // The device's root key is the one the QR code carried, and only on disk
  // as the private pairing-key file.
  std::string keys_path = JoinPath(daemon.root(), "pairing-keys.json");
  auto keys = ReadFile(keys_path);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_NE(keys->find(creds->device_id), std::string::npos) << *keys;
  EXPECT_NE(keys->find(key_text), std::string::npos) << *keys;
  struct stat st{};
  ASSERT_EQ(::stat(keys_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(daemon.Log().find(key_text), std::string::npos);
  EXPECT_EQ(daemon.Log().find(payload.claim_secret), std::string::npos);

  auto devices = Local(daemon, "pairing.devices");
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 1u) << DumpJson(*devices);
  EXPECT_EQ((*devices)[0]["deviceId"], creds->device_id);
  EXPECT_EQ((*devices)[0]["name"], "test phone");

  // The phone connects; its request reaches the daemon and the answer comes
  // back to it alone.
  auto phone = DeviceConnection::Open(*creds);
  ASSERT_TRUE(phone) << phone.error().text();
  EXPECT_EQ((*phone)->ready()["hostOnline"], true);
  auto answer = (*phone)->Call("sessions.list");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["type"], "sessions.list.result") << DumpJson(*answer);
  EXPECT_EQ(DumpJson((*answer)["result"]["sessions"]), "[]") << DumpJson(*answer);

  // A session created on the computer is announced to the phone.
  auto created = Local(daemon, "session.create");
  ASSERT_TRUE(created) << created.error().text();
  std::string session_id = (*created)["session"]["sessionId"];
  bool announced = false;
  for (int i = 0; i < 20 && !announced; ++i) {
    auto event = (*phone)->Receive(5s);
    ASSERT_TRUE(event) << event.error().text();
    announced = (*event)["type"] == "session.created" && (*event)["sessionId"] == session_id;
  }
  EXPECT_TRUE(announced);

  // The phone lists the session, watches it, takes control and types; what
  // it types comes back as output only it can open.
  PhoneTerminal(**phone, *creds, session_id);

  // Revoking the phone ends its connection and its token.
  auto revoked = Local(daemon, "pairing.revoke", Json{{"deviceId", creds->device_id}});
  ASSERT_TRUE(revoked) << revoked.error().text();
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    auto next = (*phone)->Receive(5s);
    closed = !next && next.error().text().find("connection closed") != std::string::npos;
  }
  EXPECT_TRUE(closed);
  auto again = DeviceConnection::Open(*creds);
  EXPECT_FALSE(again);
  (void)Local(daemon, "session.stop", Json{{"sessionId", session_id}, {"confirmed", true}});
}

}  // namespace
}  // namespace tiderun::relay
