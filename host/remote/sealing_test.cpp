/*
 * Checks sealing against a real key store in a temporary directory. The fixture derives the
 * device's terminal key on its own, so tests can open what Sealing sealed, or seal input for it,
 * by calling e2ee directly. That way a wrong label, session or sequence shows up instead of
 * cancelling out between the two directions. Events are caught in a vector by the last publisher
 * in the chain.
 */
#include "host/remote/sealing.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/files.h"
#include "proto/e2ee.h"

namespace tiderun::remote {
namespace {

// A store with device "keyed" bound to a fresh key, and "plain" without one.
struct Fixture {
  // The order is needed: the offer's key must exist before a device is bound to it, and the
  // terminal key is derived from that root and the device id. "plain" is never bound, which is
  // what makes it keyless.
  Fixture() {
    auto opened = PairKeyStore::Open(dir.Join("pairing-keys.json"));
    store = *opened;
    root = *store->NewOfferKey("offer");
    (void)store->BindDevice("offer", "keyed");
    terminal_key = *e2ee::TerminalKey(root, "keyed");
  }
  // Declared first and so destroyed last, after the fixture's reference to the store whose file
  // lies in it.
  TempDir dir;
  std::shared_ptr<PairKeyStore> store;
  std::string root;
  std::string terminal_key;
};

// The device id is "keyed" even in tests that publish for "plain". The key is chosen by the
// argument of SealTerminalOutput, not by the event.
model::Event OutputEvent(const char* type, uint64_t sequence, std::string data) {
  model::Event e;
  e.type = type;
  e.device_id = "keyed";
  e.session_id = "sess";
  e.sequence = sequence;
  e.data = std::move(data);
  return e;
}

TEST(SealingPublisherTest, SealsOutputAndFramesOnly) {
  Fixture f;
  Sealing sealing(f.store);
  std::vector<model::Event> sent;
  auto publisher = sealing.SealTerminalOutput("keyed", [&](const model::Event& e) -> Status {
    sent.push_back(e);
    return {};
  });
  ASSERT_TRUE(publisher(OutputEvent("terminal.output", 7, "hello")));
  ASSERT_TRUE(publisher(OutputEvent("terminal.frame", 8, "frame")));
  // A type outside the two sealed ones, to take the pass-through branch.
  ASSERT_TRUE(publisher(OutputEvent("terminal.gap", 9, "gap")));
  ASSERT_EQ(sent.size(), 3u);

  struct Case {
    size_t index;
    const char* type;
    uint64_t sequence;
    const char* plain;
  };
  for (const Case& c : {Case{0, "terminal.output", 7, "hello"}, Case{1, "terminal.frame", 8, "frame"}}) {
    const auto& e = sent[c.index];
    EXPECT_EQ(e.enc, "v1") << c.type;
    // Sealing adds 28 bytes, so "hello" grows from 5 to 33 and "frame" likewise.
    EXPECT_EQ(e.data.size(), std::string(c.plain).size() + 28) << c.type;
    // The associated data is rebuilt from literals, which pins the exact type, session and
    // sequence used when sealing.
    auto opened = e2ee::Open(f.terminal_key, e.data, e2ee::AssociatedData(c.type, "sess", c.sequence));
    ASSERT_TRUE(opened) << c.type;
    EXPECT_EQ(*opened, c.plain) << c.type;
    // Moved to the next sequence it no longer opens.
    EXPECT_FALSE(e2ee::Open(f.terminal_key, e.data, e2ee::AssociatedData(c.type, "sess", c.sequence + 1)));
  }
  EXPECT_EQ(sent[2].data, "gap");
  EXPECT_EQ(sent[2].enc, "");
}

TEST(SealingPublisherTest, DevicesWithoutKeyGetThePublisherUnchanged) {
  Fixture f;
  std::vector<model::Event> sent;
  model::Publisher sink = [&](const model::Event& e) -> Status {
    sent.push_back(e);
    return {};
  };
  // Two ways to have no key: a store that knows none for "plain", and no store at all. Both must
  // give the same result.
  for (const Sealing& sealing : {Sealing(f.store), Sealing(nullptr)}) {
    // Cleared each round so that the size check and sent[0] refer to this round's event.
    sent.clear();
    auto publisher = sealing.SealTerminalOutput("plain", sink);
    ASSERT_TRUE(publisher(OutputEvent("terminal.output", 1, "abc")));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "abc");
    EXPECT_EQ(sent[0].enc, "");
  }
  // Without a store even a device that has a key in the file is plain.
  Sealing none(nullptr);
  EXPECT_FALSE(none.TerminalEncryptionKey("keyed"));
  EXPECT_EQ(none.EncForDevice("keyed"), "");
}

TEST(SealingPublisherTest, FailedSealIsNotPassedOn) {
  int calls = 0;
  // Built directly, without a store, to inject a key of 5 bytes that sealing rejects.
  auto publisher = SealingPublisher(std::string(5, 'k'), [&](const model::Event&) -> Status {
    ++calls;
    return {};
  });
  auto st = publisher(OutputEvent("terminal.output", 1, "abc"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "e2ee: key must be 32 bytes");
  // Passing the event on after a failed seal would send its data in plain text.
  EXPECT_EQ(calls, 0);
}

TEST(SealingTest, ResultsAreSealedOnlyForKeyedDevices) {
  Fixture f;
  Sealing sealing(f.store);
  EXPECT_EQ(sealing.EncForDevice("keyed"), "v1");
  EXPECT_EQ(sealing.EncForDevice("plain"), "");
  // Compares an optional with a string, so it fails for a missing key as well as for a different
  // one.
  EXPECT_EQ(sealing.TerminalEncryptionKey("keyed"), f.terminal_key);

  auto sealed = sealing.SealForDevice("keyed", kSubscribeResultLabel, "sess", 12, "screen");
  ASSERT_TRUE(sealed);
  // Opened under the label's literal text, so a changed kSubscribeResultLabel would fail here even
  // though sealing and opening through the constant still agree.
  auto opened = e2ee::Open(f.terminal_key, *sealed,
                           e2ee::AssociatedData("terminal.subscribe.result", "sess", 12));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "screen");
  // The same blob under the snapshot result's label does not open.
  EXPECT_FALSE(sealing.OpenFromDevice("keyed", kSnapshotResultLabel, "sess", 12, *sealed));
  auto back = sealing.OpenFromDevice("keyed", kSubscribeResultLabel, "sess", 12, *sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "screen");

  auto plain = sealing.SealForDevice("plain", kSubscribeResultLabel, "sess", 12, "screen");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "screen");

  // The key lookup comes before any opening, so the content of these bytes does not matter.
  auto keyless = sealing.OpenFromDevice("plain", kInputLabel, "sess", 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), "terminal key is unavailable");
}

TEST(SealingTest, TerminalInputRules) {
  Fixture f;
  Sealing sealing(f.store);
  // Seals with the device's real key, so a refused case fails because of its session or sequence
  // and not because of the key.
  auto seal_input = [&](const std::string& session, uint64_t sequence, const std::string& text) {
    return *e2ee::Seal(f.terminal_key, text, e2ee::AssociatedData("terminal.input", session, sequence));
  };
  std::string good = seal_input("sess", 0, "ls\r");
  // One bit of the tag flipped: setting a byte to a fixed value would leave
  // it unchanged whenever the random tag already ends in that value.
  std::string tampered = good;
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::string device, enc, data;
    std::optional<std::string> plain;  // nothing: refused
  };
  // Each row is opened for session "sess", and OpenTerminalInput fixes the sequence at 0, so of
  // the blobs only `good` can open. The last row sends that same blob from "plain" and is still
  // refused, because "v1" input needs a key.
  const Case cases[] = {
      {"sealed from a keyed device", "keyed", "v1", good, "ls\r"},
      {"sealed for another session", "keyed", "v1", seal_input("other", 0, "ls\r"), std::nullopt},
      {"sealed with sequence 1", "keyed", "v1", seal_input("sess", 1, "ls\r"), std::nullopt},
      {"tampered", "keyed", "v1", tampered, std::nullopt},
      {"11 bytes", "keyed", "v1", std::string(11, 'x'), std::nullopt},
      {"plain from a keyed device", "keyed", "", "ls\r", std::nullopt},
      {"unknown enc from a keyed device", "keyed", "v2", "ls\r", std::nullopt},
      {"plain from a keyless device", "plain", "", "ls\r", "ls\r"},
      {"unknown enc from a keyless device", "plain", "v2", "ls\r", "ls\r"},
      {"sealed from a keyless device", "plain", "v1", good, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sealing.OpenTerminalInput(c.device, "sess", c.enc, c.data);
    if (c.plain) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.plain) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // One text for each refusal, whether the blob was bad, the marker was missing or the key was
      // absent.
      EXPECT_EQ(r.error().text(), "could not open sealed input") << c.name;
    }
  }
  // The short-payload text comes from opening itself.
  auto short_input = sealing.OpenFromDevice("keyed", kInputLabel, "sess", 0, std::string(11, 'x'));
  ASSERT_FALSE(short_input);
  // OpenFromDevice passes the cause on, while OpenTerminalInput replaces it with its general text,
  // as the "11 bytes" row shows.
  EXPECT_EQ(short_input.error().text(), "e2ee: payload shorter than a nonce");
}

TEST(SealingTest, PairingKeyText) {
  Fixture f;
  Sealing sealing(f.store);
  // This offer is not bound to a device; PairingKey needs only the offer.
  auto key = f.store->NewOfferKey("o2");
  ASSERT_TRUE(key);
  EXPECT_EQ(sealing.PairingKey("o2"), e2ee::EncodeKey(*key));
  EXPECT_EQ(sealing.PairingKey("o2").size(), 43u);
  // An unknown offer and a missing store look the same to the caller: empty text.
  EXPECT_EQ(sealing.PairingKey("missing"), "");
  EXPECT_EQ(Sealing(nullptr).PairingKey("o2"), "");
}

}  // namespace
}  // namespace tiderun::remote
