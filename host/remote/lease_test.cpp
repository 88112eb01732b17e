/*
 * Drives LeaseManager with a clock moved by hand and a counter for ids, so that expiries fall on
 * exact milliseconds and each drawn id is known beforehand. A test, or each row of a table, builds
 * its own Fixture, usually takes a first lease, advances the time, runs one operation and then
 * reads the outcome. The tables call Holder after the operation under test, because Holder itself
 * removes an expired lease and would change the state being tested. The last test leaves the
 * fixture aside and uses the default clock and id source.
 */
#include "host/remote/lease.h"

#include <gtest/gtest.h>

#include <set>

namespace tiderun::remote {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only when told to, and lease ids "lease-1", "lease-2"...
struct Fixture {
  // Both callbacks capture `this`, so a Fixture has to stay at its address; the tests keep it as a
  // local and never copy it. Monotonic and wall time come from the same offset: after
  // Advance(seconds(30)) the clock reads start + 30 s and 1,030,000 ms.
  Fixture()
      : leases([this] { return LeaseTime{start + offset, 1'000'000 + offset.count()}; },
               [this]() -> Result<std::string> {
                 // Checked before the counter moves, so a failed draw uses up no number.
                 if (fail_ids) return Fail("read random bytes: broken");
                 return "lease-" + std::to_string(++ids);
               }) {}
  // Advances add up: 60 s followed by 61 s puts the clock at 121 s.
  void Advance(milliseconds d) { offset += d; }

  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  milliseconds offset{0};
  int ids = 0;
  bool fail_ids = false;
  // Declared last because members are initialised in declaration order: the values read by the
  // callbacks exist before the manager does, and outlive it on destruction.
  LeaseManager leases;
};

// Must equal the wall-time base in the Fixture's clock; the expected expiries are counted from it.
constexpr int64_t kStartMs = 1'000'000;

// The holder's second Acquire acts as a renewal: no id is drawn, and the 60 seconds run from the
// call, not from the old expiry. At 30 s that gives 1,030,000 + 60,000 = 1,090,000.
TEST(LeaseManagerTest, AcquireTwiceKeepsTheIdAndMovesTheExpiry) {
  Fixture f;
  auto first = f.leases.Acquire("s", "A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->leaseId, "lease-1");
  EXPECT_EQ(first->expiresAtMs, kStartMs + 60'000);
  f.Advance(seconds(30));
  auto second = f.leases.Acquire("s", "A");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->leaseId, "lease-1");
  EXPECT_EQ(second->expiresAtMs, kStartMs + 90'000);
  EXPECT_EQ(f.leases.Holder("s"), "A");
}

TEST(LeaseManagerTest, AcquireAgainstAnotherDevicesLease) {
  // Offsets from A's grant; A's lease expires at exactly 60 s.
  struct Case {
    const char* name;
    milliseconds after;
    bool b_gets_it;
  };
  // The rows at 59,999 ms and 60,000 ms pin the boundary: another device is blocked only while the
  // time is strictly before the expiry.
  const Case cases[] = {
      {"while live", seconds(30), false},
      {"one millisecond before expiry", milliseconds(59'999), false},
      {"at the exact expiry instant", seconds(60), true},
      {"after expiry", seconds(61), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.leases.Acquire("s", "A"));
    f.Advance(c.after);
    auto b = f.leases.Acquire("s", "B");
    if (c.b_gets_it) {
      ASSERT_TRUE(b) << c.name;
      // The second draw of this fixture: B gets an id of its own, so A's old id is of no use to
      // either device.
      EXPECT_EQ(b->leaseId, "lease-2") << c.name;
      EXPECT_EQ(f.leases.Holder("s"), "B") << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().text(), "terminal is controlled by another device") << c.name;
      EXPECT_TRUE(b.error().Is(kLeaseConflictKind)) << c.name;
      // A refused Acquire leaves the holder's lease as it was.
      EXPECT_EQ(f.leases.Holder("s"), "A") << c.name;
    }
  }
}

TEST(LeaseManagerTest, AcquireAfterOwnExpiryDrawsANewId) {
  Fixture f;
  ASSERT_TRUE(f.leases.Acquire("s", "A"));
  f.Advance(seconds(60));
  auto at_expiry = f.leases.Acquire("s", "A");
  ASSERT_TRUE(at_expiry);
  EXPECT_EQ(at_expiry->leaseId, "lease-1") << "not after its expiry: the id is kept";
  // The Acquire at 60 s moved the expiry to 120 s, so it takes another 61 s, to 121 s, to get past
  // it.
  f.Advance(seconds(61));
  auto later = f.leases.Acquire("s", "A");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->leaseId, "lease-2");
}

TEST(LeaseManagerTest, ValidationRenewalAndRelease) {
  // A holds "lease-1" on "s", granted at 0 s; each row acts at `at`.
  struct Case {
    const char* name;
    const char* op;  // "validate", "renew", "release"
    const char* device;
    const char* lease;
    milliseconds at;
    const char* error;  // nullptr: passes
    // False for a successful release and for the rows that act after the expiry; a wrong id or a
    // wrong device must not cost the holder its lease.
    bool lease_left;    // whether the session still has a holder afterwards
  };
  const Case cases[] = {
      {"validate by holder", "validate", "A", "lease-1", seconds(10), nullptr, true},
      {"validate at the expiry instant", "validate", "A", "lease-1", seconds(60), nullptr, true},
      {"validate after expiry", "validate", "A", "lease-1", milliseconds(60'001),
       kLeaseInvalid, false},
      {"validate wrong id", "validate", "A", "lease-9", seconds(10), kLeaseInvalid, true},
      {"validate by another device", "validate", "B", "lease-1", seconds(10), kLeaseNotOwned, true},
      {"renew by holder", "renew", "A", "lease-1", seconds(50), nullptr, true},
      {"renew wrong id", "renew", "A", "nope", seconds(10), kLeaseInvalid, true},
      {"renew by another device", "renew", "B", "lease-1", seconds(10), kLeaseNotOwned, true},
      {"renew after expiry", "renew", "A", "lease-1", seconds(61), kLeaseInvalid, false},
      {"release by holder", "release", "A", "lease-1", seconds(10), nullptr, false},
      {"release by another device", "release", "B", "lease-1", seconds(10), kLeaseNotOwned, true},
      {"release wrong id", "release", "A", "x", seconds(10), kLeaseInvalid, true},
      {"release after expiry", "release", "A", "lease-1", seconds(90), kLeaseInvalid, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.leases.Acquire("s", "A"));
    f.Advance(c.at);
    Status st;
    std::string op = c.op;
    if (op == "validate") {
      st = f.leases.Validate("s", c.device, c.lease);
    } else if (op == "release") {
      st = f.leases.Release("s", c.device, c.lease);
    } else {
      auto grant = f.leases.Renew("s", c.device, c.lease);
      if (grant) {
        EXPECT_EQ(grant->leaseId, "lease-1") << c.name;
        // Counted from the moment of renewal: at 50 s the result is 1,000,000 + 50,000 + 60,000 =
        // 1,110,000, not the old expiry plus 60 s.
        EXPECT_EQ(grant->expiresAtMs, kStartMs + c.at.count() + 60'000) << c.name;
      } else {
        // Renew returns a grant where the other two return a Status; moving its error into `st`
        // lets the checks below serve all three.
        st = Fail(grant.error());
      }
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      // The std::string makes this a comparison of characters; two plain char pointers would
      // compare addresses.
      EXPECT_TRUE(st.error().Is(std::string(c.error) == kLeaseInvalid ? kLeaseInvalidKind
                                                                     : kLeaseNotOwnedKind))
          << c.name;
    }
    EXPECT_EQ(f.leases.Holder("s").has_value(), c.lease_left) << c.name;
  }
}

// A session without a lease gives the same error text as a wrong id or an expired lease, so
// callers cannot tell these cases apart by it.
TEST(LeaseManagerTest, ValidationWithoutLease) {
  Fixture f;
  auto st = f.leases.Validate("s", "A", "lease-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kLeaseInvalid);
}

// Renewals at 50, 100, 150, 200 and 250 s leave the expiry at 310 s. The final checks run at 300
// s, far beyond the first expiry at 60 s, and B is still kept out.
TEST(LeaseManagerTest, RenewalKeepsTheLeaseAlivePastTheFirstExpiry) {
  Fixture f;
  ASSERT_TRUE(f.leases.Acquire("s", "A"));
  for (int i = 0; i < 5; ++i) {
    f.Advance(seconds(50));
    ASSERT_TRUE(f.leases.Renew("s", "A", "lease-1")) << i;
  }
  f.Advance(seconds(50));
  EXPECT_TRUE(f.leases.Validate("s", "A", "lease-1"));
  EXPECT_FALSE(f.leases.Acquire("s", "B"));
}

TEST(LeaseManagerTest, Takeover) {
  struct Case {
    const char* name;
    const char* holder;  // nullptr: no lease
    milliseconds after;
    const char* taker;
    const char* previous;
    const char* lease_id;
  };
  // `previous` names a device only if its lease still blocked others, so it is empty at exactly 60
  // s, although Holder would still name A then. "lease-1" in the last row shows that taking over
  // one's own live lease extends it without drawing an id.
  const Case cases[] = {
      {"nobody holds it", nullptr, seconds(0), "B", "", "lease-1"},
      {"another device's live lease", "A", seconds(30), "B", "A", "lease-2"},
      {"another device's lease at its expiry", "A", seconds(60), "B", "", "lease-2"},
      {"another device's expired lease", "A", seconds(70), "B", "", "lease-2"},
      {"own live lease is extended", "B", seconds(30), "B", "", "lease-1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.holder) {
      ASSERT_TRUE(f.leases.Acquire("s", c.holder));
    }
    f.Advance(c.after);
    auto taken = f.leases.Takeover("s", c.taker);
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(taken->previous_device, c.previous) << c.name;
    EXPECT_EQ(taken->grant.leaseId, c.lease_id) << c.name;
    EXPECT_EQ(taken->grant.expiresAtMs, kStartMs + c.after.count() + 60'000) << c.name;
    EXPECT_EQ(f.leases.Holder("s"), c.taker) << c.name;
    EXPECT_TRUE(f.leases.Validate("s", c.taker, c.lease_id)) << c.name;
    // After a change of hands the old id fails as invalid, not as owned by another device, even
    // though both id and device differ from the stored lease: the id decides first.
    if (c.holder && std::string(c.holder) != c.taker) {
      auto old = f.leases.Validate("s", c.holder, "lease-1");
      ASSERT_FALSE(old) << c.name;
      EXPECT_EQ(old.error().text(), kLeaseInvalid) << c.name;
    }
  }
}

TEST(LeaseManagerTest, HolderRemovesAnExpiredLease) {
  Fixture f;
  ASSERT_TRUE(f.leases.Acquire("s", "A"));
  f.Advance(seconds(60));
  EXPECT_EQ(f.leases.Holder("s"), "A");
  // One millisecond past the inclusive end, 60,000 to 60,001 ms, is enough to lose the lease.
  f.Advance(milliseconds(1));
  EXPECT_FALSE(f.leases.Holder("s"));
  // It is gone, not merely hidden: time going nowhere does not bring it back.
  auto st = f.leases.Validate("s", "A", "lease-1");
  EXPECT_FALSE(st);
}

// Revoke takes no device or lease id, and returns nothing both for a session without a lease and
// for one whose lease has run out.
TEST(LeaseManagerTest, Revoke) {
  Fixture f;
  EXPECT_FALSE(f.leases.Revoke("s"));
  ASSERT_TRUE(f.leases.Acquire("s", "A"));
  EXPECT_EQ(f.leases.Revoke("s"), "A");
  EXPECT_FALSE(f.leases.Holder("s"));
  EXPECT_FALSE(f.leases.Revoke("s"));

  // An expired lease is removed without naming its device.
  ASSERT_TRUE(f.leases.Acquire("t", "A"));
  f.Advance(seconds(61));
  EXPECT_FALSE(f.leases.Revoke("t"));
  auto b = f.leases.Acquire("t", "B");
  ASSERT_TRUE(b);
}

TEST(LeaseManagerTest, DisconnectDeviceRemovesOnlyItsLeases) {
  Fixture f;
  ASSERT_TRUE(f.leases.Acquire("s1", "A"));
  ASSERT_TRUE(f.leases.Acquire("s2", "A"));
  ASSERT_TRUE(f.leases.Acquire("s3", "B"));
  f.leases.DisconnectDevice("A");
  EXPECT_FALSE(f.leases.Holder("s1"));
  EXPECT_FALSE(f.leases.Holder("s2"));
  EXPECT_EQ(f.leases.Holder("s3"), "B");
}

// The id source's error comes back with its text unchanged from Acquire and Takeover alike, and
// neither leaves a lease without an id behind.
TEST(LeaseManagerTest, RandomFailureIsReturnedAndChangesNothing) {
  Fixture f;
  f.fail_ids = true;
  auto acquired = f.leases.Acquire("s", "A");
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().text(), "read random bytes: broken");
  EXPECT_FALSE(f.leases.Holder("s"));
  auto taken = f.leases.Takeover("s", "A");
  ASSERT_FALSE(taken);
  EXPECT_FALSE(f.leases.Holder("s"));
}

TEST(LeaseManagerTest, RealIdsAre48HexDigits) {
  LeaseManager leases;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Each round uses a new session, since acquiring the same one again as "A" would return the id
    // already held. The set then drops duplicates, so a size of 20 proves that all ids differ.
    auto grant = leases.Acquire("s" + std::to_string(i), "A");
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->leaseId.size(), 48u);
    EXPECT_EQ(grant->leaseId.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(grant->leaseId);
  }
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace tiderun::remote
