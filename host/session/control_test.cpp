// The control operations on a real metadata store and lease manager, with the
// lease clock under the test's hand.
#include "host/session/control.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/files.h"

namespace tiderun::session {
namespace {

using std::chrono::seconds;

struct Fixture {
  Fixture() {
    store = *store::Store::Open(dir.Join("metadata.json"));
    session_id = store->CreateStarting("com.apple.Terminal")->SessionID;
    leases = std::make_shared<remote::LeaseManager>(
        [this] { return remote::LeaseTime{start + offset, 5'000 + offset.count() * 1000}; });
    control = std::make_unique<Control>(Control::Options{
        .store = store,
        .leases = leases,
        .publisher =
            [this](const model::Event& e) -> Status {
              events.push_back(e);
              if (publish_error) return Fail(*publish_error);
              return {};
            },
        .cancel_approvals = [this](const std::string& id) { cancelled.push_back(id); },
    });
  }

  TempDir dir;
  std::shared_ptr<store::Store> store;
  std::string session_id;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  seconds offset{0};
  std::shared_ptr<remote::LeaseManager> leases;
  std::unique_ptr<Control> control;
  std::vector<model::Event> events;
  std::vector<std::string> cancelled;
  std::optional<std::string> publish_error;
};

TEST(ControlTest, TakeoverRevokesTheHolderWithAnEvent) {
  Fixture f;
  auto a = f.control->AcquireControl(f.session_id, "device-a", false);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->expiresAtMs, 5'000 + 60'000);
  auto b = f.control->AcquireControl(f.session_id, "device-b", false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "terminal is controlled by another device");
  EXPECT_TRUE(f.events.empty());

  f.offset = seconds(10);
  auto taken = f.control->AcquireControl(f.session_id, "device-b", true);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken->leaseId, a->leaseId);
  EXPECT_EQ(taken->expiresAtMs, 5'000 + 70'000);
  ASSERT_EQ(f.events.size(), 1u);
  const auto& e = f.events[0];
  EXPECT_EQ(e.type, "control.revoked");
  EXPECT_EQ(e.device_id, "device-a");
  EXPECT_EQ(e.session_id, f.session_id);
  EXPECT_EQ(DumpJson(e.payload), "{\"deviceId\":\"device-a\",\"reason\":\"takeover\",\"sessionId\":\"" +
                                     f.session_id + "\"}");
  EXPECT_TRUE(f.cancelled.empty()) << "a takeover leaves approvals to the lease routing";

  // A takeover of one's own lease or of nobody's revokes nobody.
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-b", true));
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(ControlTest, AcquireAfterExpirySendsNoEvent) {
  Fixture f;
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", false));
  f.offset = seconds(61);
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-b", false));
  f.offset = seconds(62);
  f.leases->DisconnectDevice("device-b");
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", true));
  EXPECT_TRUE(f.events.empty());
}

TEST(ControlTest, UnknownSessionFailsBeforeAnyLease) {
  Fixture f;
  for (bool takeover : {false, true}) {
    auto r = f.control->AcquireControl("no-such-session", "device-a", takeover);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNotFoundKind)) << r.error().text();
    EXPECT_FALSE(f.leases->Holder("no-such-session"));
  }
}

TEST(ControlTest, RevokeByTheOwner) {
  Fixture f;
  // Nothing to revoke: no error, no event, no approvals cancelled.
  ASSERT_TRUE(f.control->RevokeControl(f.session_id));
  EXPECT_TRUE(f.events.empty());

  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", false));
  EXPECT_TRUE(f.control->RemoteControlled(f.session_id));
  ASSERT_TRUE(f.control->RevokeControl(f.session_id));
  EXPECT_FALSE(f.control->RemoteControlled(f.session_id));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].device_id, "device-a");
  EXPECT_EQ(f.events[0].payload["reason"], "host");
  EXPECT_EQ(f.cancelled, std::vector<std::string>{f.session_id});
}

TEST(ControlTest, RevokingAnExpiredLeaseIsSilent) {
  Fixture f;
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", false));
  f.offset = seconds(61);
  ASSERT_TRUE(f.control->RevokeControl(f.session_id));
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.cancelled.empty());
}

TEST(ControlTest, PublishFailureDoesNotUndoTheRevocation) {
  Fixture f;
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", false));
  f.publish_error = "relay connection is not active";
  auto st = f.control->RevokeControl(f.session_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay connection is not active");
  EXPECT_FALSE(f.control->RemoteControlled(f.session_id));

  // A takeover whose event cannot be sent still succeeds.
  ASSERT_TRUE(f.control->AcquireControl(f.session_id, "device-a", false));
  auto taken = f.control->AcquireControl(f.session_id, "device-b", true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(f.leases->Holder(f.session_id), "device-b");
}

TEST(ControlTest, RenewAndReleasePassThrough) {
  Fixture f;
  auto a = f.control->AcquireControl(f.session_id, "device-a", false);
  ASSERT_TRUE(a);
  f.offset = seconds(30);
  auto renewed = f.control->RenewControl(f.session_id, "device-a", a->leaseId);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->leaseId, a->leaseId);
  EXPECT_EQ(renewed->expiresAtMs, 5'000 + 90'000);
  auto wrong = f.control->ReleaseControl(f.session_id, "device-b", a->leaseId);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "terminal control lease is owned by another device");
  ASSERT_TRUE(f.control->ReleaseControl(f.session_id, "device-a", a->leaseId));
  EXPECT_FALSE(f.control->RemoteControlled(f.session_id));
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace tiderun::session
