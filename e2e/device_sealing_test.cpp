// DeviceClient and Watcher against a scripted connection, with the host's
// own sealing on the other side: what the host seals opens here, what this
// client seals opens on the host, and whatever fails to open or comes plain
// to a device with keys is refused. Holes and gaps make the watcher
// subscribe again and redraw.
#include "device/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "device/watch.h"
#include "base/strings.h"
#include "host/remote/pairkey.h"
#include "host/remote/sealing.h"
#include "base/codec.h"
#include "proto/e2ee.h"
#include "proto/native.h"

namespace tiderun::device {
namespace {

using namespace std::chrono_literals;

// Answers requests through a script and hands out queued messages.
class FakeConnection : public Connection {
 public:
  using Responder = std::function<void(const std::string& type, const Json& params, const std::string& id)>;
  // Held by shared_ptr because the connection itself is moved into the DeviceClient; the test
  // keeps its own handle and can still queue messages and change the script.
  struct State {
    std::deque<Json> inbox;
    std::vector<std::pair<std::string, Json>> sent;
    Responder respond;
    bool closed = false;
  };
  explicit FakeConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The responder runs inside Send, so its answer is already in the inbox before the caller learns
  // the id. Ids run d1, d2 and so on, and the script must echo the one it was given. With no
  // responder set, the request is recorded and nothing is queued.
  Result<std::string> Send(const std::string& type, const Json& params) override {
    std::string id = "d" + std::to_string(++next_);
    state_->sent.emplace_back(type, params);
    if (state_->respond) state_->respond(type, params, id);
    return id;
  }
  // Ignores the timeout: an empty inbox reports kTimedOut at once, so a script that forgets to
  // answer fails the test quickly instead of hanging it.
  Result<Json> Receive(std::chrono::milliseconds) override {
    if (state_->inbox.empty()) return Fail(kTimedOut);
    Json out = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    return out;
  }
  void Close() override { state_->closed = true; }

 private:
  std::shared_ptr<State> state_;
  int next_ = 0;
};

// The reply's type is the request's type plus ".result", so terminal.subscribe is answered by
// terminal.subscribe.result, and requestId ties it to the id Send returned.
Json Answer(const std::string& type, const std::string& id, Json result) {
  return Json{{"schemaVersion", 1}, {"type", type + ".result"}, {"requestId", id}, {"result", std::move(result)}};
}

class RecordingDisplay : public Display {
 public:
  // Clearing shown means it holds just what was written since the last reset, so a redraw must
  // leave "SNAP2" and not "SNAP1aSNAP2".
  void Reset(int columns, int rows) override {
    resets.push_back({columns, rows});
    shown.clear();
  }
  void Write(std::string_view bytes) override { shown += bytes; }
  // Goes through Reset, so a native reset appears in both lists and native_resets tells which of
  // the resets were native.
  void ResetNative(int columns, int rows) override {
    Reset(columns, rows);
    native_resets.push_back({columns, rows});
  }
  std::vector<std::pair<int, int>> resets;
  std::vector<std::pair<int, int>> native_resets;
  std::string shown;
};

constexpr char kDevice[] = "dev-1";
constexpr char kSession[] = "sess-1";

// The host's side of one device: its pairing-key store and sealing, and a
// scripted terminal.subscribe that answers with a sealed snapshot.
class SealedHostTest : public ::testing::Test {
 public:
  // The table tests call this again for a fresh host in each case, so the counters are cleared
  // here along with the rebuilt store, sealing, state and client. A Watcher built on the old
  // client must be gone before that.
  void SetUp() override {
    subscribes_ = 0;
    replaced_.clear();
    auto store = remote::PairKeyStore::Open("");
    ASSERT_TRUE(store);
    auto offer_key = (*store)->NewOfferKey("offer");
    ASSERT_TRUE(offer_key);
    ASSERT_TRUE((*store)->BindDevice("offer", kDevice));
    sealing_ = std::make_unique<remote::Sealing>(*store);
    // The client's key is derived directly from the offer key and the device id, while sealing_
    // finds its key through the store. The tests pass only if both ways lead to the same key, so
    // the id here must be the one bound above.
    auto key = e2ee::TerminalKey(*offer_key, kDevice);
    ASSERT_TRUE(key);
    state_ = std::make_shared<FakeConnection::State>();
    // Answers while Send is still running. The n-th answered subscribe gets the id "sub" plus n
    // and the snapshot text "SNAP" plus n, which lets a test tell from the screen which
    // subscription drew it.
    state_->respond = [this](const std::string& type, const Json& params, const std::string& id) {
      if (type == "terminal.subscribe") {
        ++subscribes_;
        std::string sub = "sub" + std::to_string(subscribes_);
        // One entry for each subscribe answered, empty when the request replaces nothing, so
        // replaced_[n - 1] belongs to subscription n.
        replaced_.push_back(params.value("replacesSubscriptionId", ""));
        // The session and sequence are inputs to the seal, and the answer below sends the same
        // snapshot_seq_ in its sequence field. Keep the two equal, or the client would open the
        // snapshot under a different number from the one it was sealed with.
        auto sealed = sealing_->SealForDevice(kDevice, remote::kSubscribeResultLabel, kSession, snapshot_seq_,
                                              "SNAP" + std::to_string(subscribes_));
        ASSERT_TRUE(sealed);
        state_->inbox.push_back(Answer(type, id,
                                       Json{{"subscriptionId", sub},
                                            {"snapshot", Base64Encode(*sealed)},
                                            {"enc", sealing_->EncForDevice(kDevice)},
                                            {"sequence", snapshot_seq_},
                                            {"columns", params["columns"]},
                                            {"rows", params["rows"]},
                                            {"alternate", false},
                                            {"transport", "raw-v1"},
                                            {"canReplace", true}}));
      } else {
        state_->inbox.push_back(Answer(type, id, Json{{"ok", true}}));
      }
    };
    client_ = std::make_unique<DeviceClient>(std::make_unique<FakeConnection>(state_), kDevice, *key);
  }

  // Publishes one output chunk through the host's sealing publisher.
  void Output(const std::string& sub, uint64_t seq, const std::string& data, bool seal = true) {
    // The event is only queued here; the watcher sees it at its next Step. That lets a test line
    // up several chunks, or alter the last one, before anything is processed.
    proto::Event e{.type = "terminal.output", .device_id = kDevice, .session_id = kSession,
                  .subscription_id = sub, .sequence = seq, .data = data};
    auto sink = [this](const proto::Event& ev) -> Status {
      state_->inbox.push_back(proto::EventToJson(ev));
      return {};
    };
    // Both branches end in the same sink. Sealing wraps it and passes on a sealed event; without
    // sealing the event goes in as it is, which is how a host that sends plain output is imitated.
    if (seal) {
      auto key = sealing_->TerminalEncryptionKey(kDevice);
      ASSERT_TRUE(key);
      ASSERT_TRUE(remote::SealingPublisher(*key, sink)(e));
    } else {
      ASSERT_TRUE(sink(e));
    }
  }

  // Steps until nothing is left.
  Status Drain(Watcher& w) {
    // Tests the inbox afresh every round because a Step can resubscribe, and the script then
    // queues an answer in the middle of the loop. The messages Step returns are dropped, so a test
    // that wants to see one calls Step itself.
    while (!state_->inbox.empty()) {
      auto r = w.Step(0ms);
      if (!r) return Fail(r.error());
    }
    return {};
  }

  std::unique_ptr<remote::Sealing> sealing_;
  std::shared_ptr<FakeConnection::State> state_;
  std::unique_ptr<DeviceClient> client_;
  int subscribes_ = 0;
  // The snapshot covers output up to and including 5, so a chunk numbered 5 is old and 6 is the
  // first to apply.
  uint64_t snapshot_seq_ = 5;
  std::vector<std::string> replaced_;
};

TEST_F(SealedHostTest, OpensWhatTheHostSealsAndSealsWhatTheHostOpens) {
  RecordingDisplay display;
  Watcher w(*client_, kSession, display);
  ASSERT_TRUE(w.Start(100, 30));
  EXPECT_EQ(display.shown, "SNAP1");
  ASSERT_EQ(display.resets.size(), 1u);
  EXPECT_EQ(display.resets[0], (std::pair<int, int>{100, 30}));
  // Number 5 equals the snapshot's sequence, so this chunk must be skipped quietly: neither drawn
  // again nor taken for a hole.
  Output("sub1", 5, "already in the snapshot");
  Output("sub1", 6, "a");
  Output("sub1", 7, "b\x1b[31mc");
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(display.shown, "SNAP1ab\x1b[31mc");
  // applied() is the last sequence number applied, not a count: two chunks were drawn, and it
  // reads 7.
  EXPECT_EQ(w.applied(), 7u);
  EXPECT_EQ(w.redraws(), 0);

  // Input goes out sealed and the host's own opening gives the bytes back.
  auto params = client_->InputParams(kSession, "lease", "ls -l\r");
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["enc"], "v1");
  auto data = Base64Decode((*params)["data"].get<std::string>());
  ASSERT_TRUE(data);
  // Opening correctly on the host would not show that the text was hidden on the way, so the
  // encoded bytes are searched for it too.
  EXPECT_EQ(data->find("ls -l"), std::string::npos);
  auto opened = sealing_->OpenTerminalInput(kDevice, kSession, "v1", *data);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "ls -l\r");
  // Bound to its session: the host refuses it for another.
  EXPECT_FALSE(sealing_->OpenTerminalInput(kDevice, "sess-2", "v1", *data));
}

TEST_F(SealedHostTest, RefusesPlainTamperedAndMisboundOutput) {
  struct Case {
    const char* name;
    // The fixture is passed in as an argument, and its members are public so that these lambdas
    // can reach them.
    std::function<void(SealedHostTest&)> send;
    // Compared with the whole error text, so extra words after it fail the case too.
    const char* error_prefix;
  };
  const Case cases[] = {
      {"plain chunk", [](SealedHostTest& t) { t.Output("sub1", 6, "plain", false); },
       "refused terminal output: the host sent it unsealed"},
      {"tampered chunk",
       [](SealedHostTest& t) {
         // Changes the sealed bytes beneath the base64 and encodes them again. The message stays
         // well formed and keeps its length, so the one-bit flip in the last byte is left for
         // authentication to catch.
         t.Output("sub1", 6, "hello");
         auto& e = t.state_->inbox.back();
         auto bytes = *Base64Decode(e["data"].get<std::string>());
         bytes[bytes.size() - 1] ^= 1;
         e["data"] = Base64Encode(bytes);
       },
       "refused terminal output: e2ee: message authentication failed"},
      {"chunk moved to another number",
       [](SealedHostTest& t) {
         // Sealed as 7 but delivered as 6, the number due after snapshot 5. The watcher therefore
         // sees no hole and tries to open it, and the failure shows that the sequence is bound
         // into the seal.
         t.Output("sub1", 7, "hello");
         t.state_->inbox.back()["sequence"] = 6u;
       },
       "refused terminal output: e2ee: message authentication failed"},
  };
  for (const auto& c : cases) {
    // gtest has already run SetUp once; running it again gives every case its own host, with
    // subscription sub1 and snapshot SNAP1.
    SetUp();
    RecordingDisplay display;
    Watcher w(*client_, kSession, display);
    ASSERT_TRUE(w.Start(80, 24)) << c.name;
    c.send(*this);
    auto step = w.Step(0ms);
    ASSERT_FALSE(step) << c.name;
    EXPECT_EQ(step.error().text(), c.error_prefix) << c.name;
    // A refused chunk makes Step fail and leaves the screen alone. It does not cause a redraw, as
    // a hole would, since SNAP2 would then be showing.
    EXPECT_EQ(display.shown, "SNAP1") << c.name;
  }
}

TEST_F(SealedHostTest, RefusesAPlainSnapshot) {
  // Replaces the fixture's script with one whose snapshot is merely base64 text with an empty enc,
  // sent to a client that has a key.
  state_->respond = [this](const std::string& type, const Json&, const std::string& id) {
    state_->inbox.push_back(Answer(type, id,
                                   Json{{"subscriptionId", "s"},
                                        {"snapshot", Base64Encode("plain")},
                                        {"enc", ""},
                                        {"sequence", 0u},
                                        {"columns", 80},
                                        {"rows", 24}}));
  };
  RecordingDisplay display;
  Watcher w(*client_, kSession, display);
  auto s = w.Start(80, 24);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "refused snapshot: the host sent it unsealed");
  // The refusal must come before the display is touched, so even the reset for the new size has
  // not happened.
  EXPECT_TRUE(display.resets.empty());
  EXPECT_TRUE(display.shown.empty());
}

TEST_F(SealedHostTest, HolesAndGapsResubscribeAndRedraw) {
  RecordingDisplay display;
  Watcher w(*client_, kSession, display);
  ASSERT_TRUE(w.Start(80, 24));
  Output("sub1", 6, "a");
  // After 6 the watcher expects 7. Seeing 8, it counts a hole, drops this chunk and subscribes
  // again, naming sub1 as replaced; the new snapshot stands in for everything missed.
  Output("sub1", 8, "lost-7");  // 7 never came
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(w.holes(), 1);
  EXPECT_EQ(w.redraws(), 1);
  EXPECT_EQ(w.subscription().id, "sub2");
  // Entry 0 is the empty id from Start and entry 1 comes from the redraw.
  ASSERT_EQ(replaced_.size(), 2u);
  EXPECT_EQ(replaced_[1], "sub1");
  EXPECT_EQ(display.shown, "SNAP2");
  EXPECT_EQ(display.resets.size(), 2u);

  // The replaced subscription's late chunks are skipped; the new one's apply.
  Output("sub1", 9, "stale");
  // The stale 9 is passed over because of its subscription id, without being measured against
  // sub2's numbering. For sub2 the snapshot is again at 5, so 6 applies once, and the second 6 is
  // dropped as already applied rather than counted as a hole.
  Output("sub2", 6, "x");
  Output("sub2", 6, "duplicate");
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(display.shown, "SNAP2x");

  // A gap for this subscription redraws too; another session's gap does not.
  state_->inbox.push_back(proto::EventToJson(
      proto::Event{.type = "terminal.gap", .device_id = kDevice, .session_id = "other", .subscription_id = "zz"}));
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(w.gaps(), 0);
  state_->inbox.push_back(proto::EventToJson(
      proto::Event{.type = "terminal.gap", .device_id = kDevice, .session_id = kSession, .subscription_id = "sub2"}));
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(w.gaps(), 1);
  EXPECT_EQ(w.subscription().id, "sub3");
  EXPECT_EQ(replaced_.back(), "sub2");
  EXPECT_EQ(display.shown, "SNAP3");

  // Other messages go to the caller untouched.
  state_->inbox.push_back(Json{{"type", "control.revoked"}, {"sessionId", kSession}});
  // The message names the watched session, yet Step hands it back because its type is not one the
  // watcher handles.
  auto other = w.Step(0ms);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["type"], "control.revoked");
}

// How the scripted host answers native requests.
enum class Serve { kNative, kRaw, kRefuse, kWrongNonce };

class NativeHostTest : public SealedHostTest {
 public:
  void SetUp() override {
    SealedHostTest::SetUp();
    // A copy, taken before respond is overwritten below, so the new script can still pass requests
    // on to the sealed one.
    auto raw = state_->respond;
    state_->respond = [this, raw](const std::string& type, const Json& params, const std::string& id) {
      if (type != "terminal.subscribe" || params.value("transport", "") != kNativeTransport) {
        raw(type, params, id);
        return;
      }
      // Recorded before the answer is chosen, so requests that are refused or served raw count as
      // native attempts too.
      natives_.push_back(params);
      if (serve_ == Serve::kRaw) {
        raw(type, params, id);
        return;
      }
      if (serve_ == Serve::kRefuse) {
        state_->inbox.push_back(Json{{"type", "relay.error"},
                                     {"requestId", id},
                                     {"error", {{"code", "internal_error"}, {"message", "start native view: no"}}}});
        return;
      }
      ++subscribes_;
      std::string sub = Sprintf("%032d", subscribes_);
      replaced_.push_back(params.value("replacesSubscriptionId", ""));
      // The start packet has to echo the nonce of the request it answers. The wrong one has the
      // same length, so it is rejected for not matching and not for its shape.
      std::string nonce = serve_ == Serve::kWrongNonce ? std::string(32, 'f') : params.value("nativeNonce", "");
      // The size is fixed at 90 by 30 whatever was asked for, so a test can tell that the display
      // follows the host's answer and not its own request.
      auto start = proto::NativeStart(sub, nonce, 90, 30);
      ASSERT_TRUE(start) << start.error().text();
      // The start packet travels in the snapshot field, sealed under sequence 0, so the first data
      // packet of a native subscription is number 1.
      auto sealed = sealing_->SealForDevice(kDevice, remote::kSubscribeResultLabel, kSession, 0, *start);
      ASSERT_TRUE(sealed);
      state_->inbox.push_back(Answer(type, id,
                                     Json{{"subscriptionId", sub},
                                          {"snapshot", Base64Encode(*sealed)},
                                          {"enc", "v1"},
                                          {"sequence", 0u},
                                          {"columns", 90},
                                          {"rows", 30},
                                          {"alternate", true},
                                          {"transport", kNativeTransport},
                                          {"canReplace", true}}));
    };
  }

  static std::string Sub(int n) { return Sprintf("%032d", n); }
  // The epoch sits inside the sealed payload while sub labels the event around it. Passing them
  // separately lets a test send a packet that opens correctly but belongs to another view.
  void Packet(const std::string& sub, uint64_t seq, const std::string& epoch, const std::string& data) {
    auto packet = proto::NativeData(epoch, data);
    ASSERT_TRUE(packet);
    Output(sub, seq, *packet);
  }

  // Read when a request arrives, so it must be set before Start. SetUp resets neither this nor
  // natives_.
  Serve serve_ = Serve::kNative;
  std::vector<Json> natives_;  // the native requests' parameters
};

TEST_F(NativeHostTest, StartAndDataPacketsAreCheckedAndBadOnesRedraw) {
  RecordingDisplay display;
  Watcher w(*client_, kSession, display);
  w.UseNative(true);
  ASSERT_TRUE(w.Start(100, 40));
  ASSERT_EQ(natives_.size(), 1u);
  EXPECT_EQ(natives_[0]["columns"], 100);
  std::string nonce = natives_[0]["nativeNonce"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(w.native());
  // The request was for 100 by 40, but the display is reset to the host's 90 by 30. The start
  // packet itself draws nothing.
  EXPECT_EQ(display.native_resets, (std::vector<std::pair<int, int>>{{90, 30}}));
  EXPECT_EQ(display.shown, "");
  Packet(Sub(1), 1, Sub(1), "hello ");
  Packet(Sub(1), 2, Sub(1), "\x1b[1mworld");
  ASSERT_TRUE(Drain(w));
  EXPECT_EQ(display.shown, "hello \x1b[1mworld");

  struct Case {
    const char* name;
    std::function<void(NativeHostTest&, const std::string& sub, uint64_t seq)> send;
  };
  // All three are sealed properly and carry the expected number, so they open without error and
  // the packet check alone has to catch them.
  const Case cases[] = {
      {"another epoch",
       [](NativeHostTest& t, const std::string& sub, uint64_t seq) { t.Packet(sub, seq, Sub(99), "x"); }},
      {"not a packet",
       [](NativeHostTest& t, const std::string& sub, uint64_t seq) { t.Output(sub, seq, "plain"); }},
      {"a start packet",
       [](NativeHostTest& t, const std::string& sub, uint64_t seq) {
         t.Output(sub, seq, *proto::NativeStart(sub, std::string(32, 'a'), 90, 30));
       }},
  };
  // The number of the subscription in use, which is also one more than the bad packets so far. All
  // cases share one watcher, so its counts add up: after the second case n is 3, bad_packets() is
  // 2 and the id is Sub(3).
  int n = 1;
  uint64_t seq = 3;  // after the two above
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sub = w.subscription().id;
    // Later cases run on the view the previous redraw opened. Its numbering starts over, so a good
    // packet takes 1 and the bad one becomes 2.
    if (n > 1) {
      Packet(sub, 1, sub, "fresh");
      seq = 2;
    }
    c.send(*this, sub, seq);
    // A valid packet right behind the bad one, still addressed to the old subscription. It must be
    // skipped once that subscription has been replaced.
    Packet(sub, seq + 1, sub, "never shown");
    ASSERT_TRUE(Drain(w));
    ++n;
    EXPECT_EQ(w.bad_packets(), n - 1);
    EXPECT_EQ(w.subscription().id, Sub(n));
    EXPECT_EQ(replaced_.back(), sub);
    EXPECT_TRUE(w.native());
    EXPECT_EQ(display.shown, "");  // reset, waiting for the new view's output
    EXPECT_EQ(natives_.back()["replacesSubscriptionId"], sub);
    // Each redraw needs its own nonce, otherwise a start packet made for the earlier request would
    // also fit the new one.
    EXPECT_NE(natives_.back()["nativeNonce"], natives_[natives_.size() - 2]["nativeNonce"]);
  }
  // Bad packets are counted apart from holes, and they do not make the watcher give up the native
  // transport.
  EXPECT_EQ(w.holes(), 0);
  EXPECT_EQ(w.fallback(), "");
}

TEST_F(NativeHostTest, FallsBackToThePlainTransport) {
  struct Case {
    Serve serve;
    const char* fallback;
    // Being served raw leaves the native transport open for the next redraw, while a refusal or a
    // bad start packet ends the asking for this watcher.
    bool asks_native_again;
  };
  const Case cases[] = {
      {Serve::kRaw, "the computer serves this session on the plain transport", true},
      {Serve::kRefuse, "the computer refused the native transport: start native view: no", false},
      {Serve::kWrongNonce, "the computer sent a bad native start packet (a start packet for another request)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback);
    SetUp();
    serve_ = c.serve;
    RecordingDisplay display;
    Watcher w(*client_, kSession, display);
    w.UseNative(true);
    ASSERT_TRUE(w.Start(80, 24));
    EXPECT_FALSE(w.native());
    EXPECT_EQ(w.fallback(), c.fallback);
    // The number depends on the case: the wrong-nonce answer uses up subscription 1, so its
    // fallback shows SNAP2, while a raw answer or a refusal leads to SNAP1.
    EXPECT_EQ(display.shown, "SNAP" + std::to_string(subscribes_));
    EXPECT_TRUE(display.native_resets.empty());
    Output(w.subscription().id, 6, "plain output");
    ASSERT_TRUE(Drain(w));
    EXPECT_EQ(display.shown, "SNAP" + std::to_string(subscribes_) + "plain output");
    // natives_ keeps growing across the cases, so the check compares the count before and after
    // Redraw instead of expecting a fixed total.
    size_t asked = natives_.size();
    ASSERT_TRUE(w.Redraw());
    EXPECT_EQ(natives_.size(), c.asks_native_again ? asked + 1 : asked);
    EXPECT_EQ(w.fallback(), c.fallback);  // the first reason stays
  }
}

TEST(DeviceClient, RefusalsCarryCodeMessageAndRecord) {
  auto state = std::make_shared<FakeConnection::State>();
  // Captures state by reference: a copy of the shared_ptr stored in its own respond would form a
  // cycle and never be freed.
  state->respond = [&](const std::string& type, const Json&, const std::string& id) {
    // An event arrives before the answer and is kept for later.
    state->inbox.push_back(Json{{"type", "session.updated"}, {"sessionId", "s"}});
    if (type == "session.rename") {
      state->inbox.push_back(Json{{"schemaVersion", 1},
                                  {"type", "relay.error"},
                                  {"requestId", id},
                                  {"error", {{"code", "version_conflict"}, {"message", "version conflict"}}},
                                  {"result", {{"session", {{"sessionId", "s"}, {"version", 3}}}}}});
    } else {
      state->inbox.push_back(Answer(type, id,
                                    Json{{"sessions",
                                          Json::array({Json{{"sessionId", "s1"}, {"displayName", "build"}},
                                                       Json{{"sessionId", "s2"}, {"displayName", "twin"}},
                                                       Json{{"sessionId", "s3"}, {"displayName", "twin"}}})}}));
    }
  };
  DeviceClient client(std::make_unique<FakeConnection>(state), "d", "");
  auto renamed = client.RenameSession("s", "x", 1);
  ASSERT_FALSE(renamed);
  const Refusal* refusal = RefusalOf(renamed.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, "version_conflict");
  EXPECT_EQ(refusal->message, "version conflict");
  // An error answer can carry a result beside the error. The refusal keeps it, so the caller can
  // read the host's record, here at version 3, without another request.
  EXPECT_EQ(refusal->result["session"]["version"], 3);
  // The inbox is empty by now, so this event can come only from what the client set aside while it
  // waited for the rename's answer.
  auto kept = client.Next(0ms);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["type"], "session.updated");

  struct Case {
    const char* name;
    const char* want_id;
    const char* want_error;
  };
  // An id matches even when its display name is shared, as with s2. A name works if one session
  // has it; for twin the client reports the count instead of picking the first.
  const Case cases[] = {
      {"s2", "s2", nullptr},
      {"build", "s1", nullptr},
      {"twin", nullptr, "2 sessions are named twin; use the id"},
      {"nothing", nullptr, "no session named nothing"},
  };
  for (const auto& c : cases) {
    auto found = client.FindSession(c.name);
    if (c.want_id) {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ((*found)["sessionId"], c.want_id) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().text(), c.want_error) << c.name;
    }
  }
  // A device without keys sends plain input and refuses sealed output.
  auto params = client.InputParams("s", "l", "hi");
  ASSERT_TRUE(params);
  // The enc field is absent altogether, not present and empty, and the data is plain base64.
  EXPECT_FALSE(params->contains("enc"));
  EXPECT_EQ((*params)["data"], Base64Encode("hi"));
  // The enc mark is enough for the refusal; "x" is not passed on as if it were plain output.
  auto refused = client.OpenOutput(proto::Event{.type = "terminal.output", .data = "x", .enc = "v1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused terminal output: sealed for a key this device does not have");
}

}  // namespace
}  // namespace tiderun::device
