// The session service's remote-access parts as the daemon wires them: the
// pairing-key file under the state root, leases showing in the snapshot,
// revocation from the app. No tmux is needed for these.
#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "host/session/service.h"
#include "host/session/session_testing.h"
#include "proto/e2ee.h"

namespace tiderun::session {
namespace {

using std::chrono::seconds;

class ServiceRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tiderun::testing::OpenState(state_.path(), paths_, store_));
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override { SetLogSink(nullptr); }

  // Builds a service over the fixture's paths and store. A test that needs a pairing-key file
  // writes it before calling this. The lease clock hands out offset_ twice, once added to the
  // steady start time and once in milliseconds: 61 s gives start_ + 61 s and 61000.
  std::unique_ptr<Service> MakeService() {
    return std::make_unique<Service>(ServiceOptions{
        .version = model::kProductVersion,
        .paths = paths_,
        .store = store_,
        .desktop = terminal::PlatformDesktop(),
        .publisher =
            [this](const model::Event& e) -> Status {
              std::lock_guard lock(mu_);
              events_.push_back(e);
              return {};
            },
        .home = home_.path(),
        .lease_clock = [this] { return remote::LeaseTime{start_ + offset_, offset_.count() * 1000}; },
    });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  TempDir state_, home_;
  config::Paths paths_;
  std::shared_ptr<store::Store> store_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  seconds offset_{0};
  // Guards events_ and log_, which the callbacks fill.
  std::mutex mu_;
  std::vector<model::Event> events_;
  std::string log_;
  Context ctx_ = Context::Background();
};

TEST_F(ServiceRemoteTest, SnapshotShowsWhichSessionsAPhoneControls) {
  auto service = MakeService();
  std::string a = store_->CreateStarting("com.apple.Terminal")->SessionID;
  std::string b = store_->CreateStarting("com.apple.Terminal")->SessionID;
  ASSERT_TRUE(service->control().AcquireControl(a, "phone-1", false));

  // Takes a fresh snapshot on each call, so it shows the leases as they stand then. A missing id
  // is reported as a failure of its own, so it can't pass for "not controlled".
  auto controlled = [&](const std::string& id) {
    auto snap = service->Snapshot(ctx_);
    EXPECT_TRUE(snap);
    for (const auto& s : snap->Sessions) {
      if (s.SessionID == id) return s.RemoteControlled;
    }
    ADD_FAILURE() << "no session " << id;
    return false;
  };
  EXPECT_TRUE(controlled(a));
  EXPECT_FALSE(controlled(b));
  auto snap = service->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  EXPECT_NE(DumpJson(model::ToJson(*snap)).find("\"remoteControlled\":true"), std::string::npos);
  // The stored record never says so.
  EXPECT_FALSE(store_->Get(a)->RemoteControlled);

  // The owner takes control back: the phone is told, the snapshot clears.
  ASSERT_TRUE(service->RevokeControl(ctx_, a));
  EXPECT_FALSE(controlled(a));
  {
    // The block frees mu_ before the next service calls; the publisher takes the same mutex, which
    // is not recursive.
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, "control.revoked");
    EXPECT_EQ(events_[0].device_id, "phone-1");
    EXPECT_EQ(DumpJson(events_[0].payload),
              R"({"deviceId":"phone-1","reason":"host","sessionId":")" + a + "\"}");
  }

  // A lease that ran out shows as not controlled once met.
  auto grant = service->control().AcquireControl(b, "phone-2", false);
  ASSERT_TRUE(grant);
  EXPECT_TRUE(controlled(b));
  offset_ = seconds(61);
  // This check is what meets the expired lease, so it comes before the snapshot that expects the
  // session to be free.
  EXPECT_FALSE(service->control().leases()->Validate(b, "phone-2", grant->leaseId));
  EXPECT_FALSE(controlled(b));
  ASSERT_TRUE(service->RevokeControl(ctx_, b));
  std::lock_guard lock(mu_);
  // Still the one event from session a: revoking b succeeds but publishes nothing.
  EXPECT_EQ(events_.size(), 1u) << "revoking an expired lease is silent";
}

TEST_F(ServiceRemoteTest, PairingKeysComeFromTheStateRoot) {
  std::string root_key(32, '\x07');
  ASSERT_TRUE(WriteFileAtomic(paths_.PairingKeys,
                              "{\n  \"phone-1\": \"" + e2ee::EncodeKey(root_key) + "\"\n}\n"));
  auto service = MakeService();
  EXPECT_TRUE(service->sealing().available());
  EXPECT_EQ(service->sealing().EncForDevice("phone-1"), "v1");
  // The key handed out is derived from the root key and the device id; it is not the root key from
  // the file.
  EXPECT_EQ(service->sealing().TerminalEncryptionKey("phone-1"),
            *e2ee::TerminalKey(root_key, "phone-1"));
  // A device that has no entry gets an empty scheme name, while sealing as a whole stays
  // available.
  EXPECT_EQ(service->sealing().EncForDevice("phone-2"), "");
  EXPECT_EQ(Log().find("pairing keys"), std::string::npos) << "a good file logs nothing";
}

// No file means that no device has a key, which is a normal state: sealing stays available, unlike
// with a file that can't be decoded.
TEST_F(ServiceRemoteTest, MissingPairingKeysLogNothing) {
  auto service = MakeService();
  EXPECT_TRUE(service->sealing().available());
  EXPECT_EQ(Log().find("pairing keys"), std::string::npos);
}

TEST_F(ServiceRemoteTest, CorruptPairingKeysServeEveryDeviceInPlainText) {
  // The first key has the required 32 bytes and the second is one byte short, so the file is valid
  // JSON with a single bad entry.
  std::string text = "{\"phone-1\": \"" + e2ee::EncodeKey(std::string(32, 'k')) +
                     "\", \"phone-2\": \"" + e2ee::EncodeKey(std::string(31, 'k')) + "\"}";
  ASSERT_TRUE(WriteFileAtomic(paths_.PairingKeys, text));
  auto service = MakeService();
  EXPECT_FALSE(service->sealing().available());
  EXPECT_EQ(service->sealing().EncForDevice("phone-1"), "") << "not even the good key is used";
  auto sealed = service->sealing().SealForDevice("phone-1", remote::kSnapshotResultLabel, "s", 1,
                                                 "screen");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "screen");
  std::string log = Log();
  EXPECT_NE(log.find("pairing keys unavailable, E2EE disabled: decode pairing key for phone-2: "
                     "e2ee: key must be 32 bytes"),
            std::string::npos)
      << log;
  // The service leaves the unreadable file as it was, so the keys in it are not lost.
  EXPECT_EQ(*ReadFile(paths_.PairingKeys), text);
}

}  // namespace
}  // namespace tiderun::session
