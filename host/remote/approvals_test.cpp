/*
 * Exercises the approval manager through its public methods, mostly with a fixture whose clock and
 * ids are under the test's control. A typical test files a request, runs Wait on another thread,
 * then answers with a real Ed25519 signature, moves the clock or cancels. It checks both what the
 * waiter received and which decisions were reported. Tests that need a waiter to be asleep first
 * poll the manager's waiting count. The last test covers the summary text on its own.
 */
#include "host/remote/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "proto/ed25519.h"

namespace tiderun::remote {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The wall time at offset zero; expiry values in the tests are this plus the wait, such as
// 1765700045000 after 45 s.
constexpr int64_t kStartMs = 1'765'700'000'000;

// One OnDecision call. The fields stand in the callback's argument order, because the fixture
// fills them by position.
struct Decided {
  std::string request_id, session_id, device_id, tool, decision;
};

// A clock that moves only when told to (waking the waiters), ids "<n>" padded
// to 32 digits, and every OnDecision call kept.
struct Fixture {
  Fixture()
      : manager(
            [this] {
              // Both clocks are derived from one offset, so the monotonic and Unix expiries move
              // together.
              milliseconds off(offset_ms.load());
              return LeaseTime{start + off, kStartMs + off.count()};
            },
            [this]() -> Result<std::string> {
              if (fail_ids) return Fail("read random bytes: broken");
              // Each Create draws twice: the first request gets id 1 and nonce 2, the second gets
              // id 3 and nonce 4.
              std::string n = std::to_string(++ids);
              return std::string(32 - n.size(), '0') + n;
            },
            [this](const std::string& r, const std::string& s, const std::string& d,
                   const std::string& t, const std::string& decision) {
              // Reports arrive on the test thread from Respond and cancellations, but on the
              // waiter's thread from expiries and ended contexts, hence the lock.
              std::lock_guard lock(mu);
              decided.push_back({r, s, d, t, decision});
            }) {
    // Two key pairs let a test sign as the right device or as a different one.
    seed_a = *e2ee::Ed25519GenerateSeed();
    seed_b = *e2ee::Ed25519GenerateSeed();
    key_a = *e2ee::Ed25519PublicKey(seed_a);
    key_b = *e2ee::Ed25519PublicKey(seed_b);
  }
  void Advance(milliseconds d) {
    // The offset must change before Poke, or a woken waiter would read the old time and sleep
    // again. Tests that assign offset_ms directly skip the wake-up on purpose.
    offset_ms += d.count();
    manager.Poke();
  }
  ApprovalRequest Create(const std::string& session = "s1", const std::string& device = "A",
                         milliseconds wait = 60s) {
    auto r = manager.Create(session, device, "claude", "Bash", "ls", wait);
    EXPECT_TRUE(r);
    return *r;
  }
  // The signature `seed` makes over the request's message for `decision` and
  // `device`.
  static std::string Sign(const std::string& seed, const ApprovalRequest& r,
                          const std::string& decision, const std::string& device) {
    return *e2ee::Ed25519Sign(
        seed, e2ee::ApprovalMessage(r.RequestID, r.Nonce, decision, r.ExpiresAtMs, device));
  }
  // The future's destructor blocks until Wait returns, so a test has to end each wait it starts,
  // by an answer, expiry, cancellation or context.
  std::future<ApprovalOutcome> WaitAsync(const std::string& id,
                                         Context ctx = Context::Background()) {
    return std::async(std::launch::async, [this, id, ctx] { return manager.Wait(ctx, id); });
  }
  // Returns once `n` calls of Wait are waiting.
  void UntilWaiting(int n) {
    while (manager.waiting() < n) std::this_thread::sleep_for(1ms);
  }
  std::vector<Decided> Decisions() {
    std::lock_guard lock(mu);
    return decided;
  }

  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Atomic because waiter threads read the clock while the test thread moves it.
  std::atomic<int64_t> offset_ms{0};
  // A plain int is enough: ids are drawn only inside Create, which the tests call from their own
  // thread.
  int ids = 0;
  bool fail_ids = false;
  std::mutex mu;
  std::vector<Decided> decided;
  std::string seed_a, seed_b, key_a, key_b;
  // Declared last so that it is built after, and destroyed before, the members its callbacks use.
  ApprovalManager manager;
};

// Success gives an empty text, so comparing with an expected message also fails when there was no
// error at all.
std::string ErrorText(const Status& st) { return st ? "" : st.error().text(); }
std::string ErrorText(const ApprovalOutcome& o) { return o.error ? o.error->text() : ""; }

TEST(ApprovalManagerTest, CreateDrawsIdAndNonceAndFilesTheRequest) {
  Fixture f;
  ApprovalRequest r = f.Create("s1", "A", 45s);
  EXPECT_EQ(r.RequestID, "apr_00000000000000000000000000000001");
  EXPECT_EQ(r.Nonce, "apr_00000000000000000000000000000002");
  EXPECT_EQ(r.ExpiresAtMs, kStartMs + 45'000);
  EXPECT_EQ(r.ExpiresAt, f.start + 45s);
  EXPECT_EQ(DumpJson(ToJson(r)),
            R"({"requestId":"apr_00000000000000000000000000000001","sessionId":"s1",)"
            R"("nonce":"apr_00000000000000000000000000000002","agent":"claude",)"
            R"("toolName":"Bash","summary":"ls","expiresAtMs":1765700045000})");
  EXPECT_EQ(f.manager.size(), 1u);

  // The very first draw now fails, and the size check below shows that nothing was filed for the
  // failed request.
  f.fail_ids = true;
  auto failed = f.manager.Create("s1", "A", "claude", "Bash", "ls", 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read random bytes: broken");
  EXPECT_EQ(f.manager.size(), 1u);
}

TEST(ApprovalManagerTest, DefaultIdsAreRandom) {
  ApprovalManager manager;
  auto r = manager.Create("s", "A", "claude", "Bash", "ls", 60s);
  ASSERT_TRUE(r);
  // Four characters of prefix plus 32 digits.
  EXPECT_EQ(r->RequestID.size(), 36u);
  EXPECT_EQ(r->RequestID.substr(0, 4), "apr_");
  // The search starts at index 4 because the prefix itself holds characters that are not
  // hexadecimal.
  EXPECT_EQ(r->RequestID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(r->Nonce.size(), 36u);
  EXPECT_NE(r->Nonce, r->RequestID);
}

TEST(ApprovalManagerTest, SignedDecisionsReachTheWaiter) {
  for (const char* decision : {"allow", "deny", "local", "allow-always"}) {
    SCOPED_TRACE(decision);
    Fixture f;
    ApprovalRequest r = f.Create();
    auto waiting = f.WaitAsync(r.RequestID);
    // The answer may arrive before or after the other thread enters Wait. Both orders work, since
    // the decision stays in the record until a waiter takes it.
    EXPECT_TRUE(f.manager.Respond(r.RequestID, "A", decision, f.key_a,
                                  Fixture::Sign(f.seed_a, r, decision, "A")));
    ApprovalOutcome out = waiting.get();
    EXPECT_EQ(out.decision, decision);
    EXPECT_FALSE(out.error);
    // Wait erases the entry before it returns, so the table is already empty here.
    EXPECT_EQ(f.manager.size(), 0u);
    // Respond makes its report before returning, so no further waiting is needed to read the list.
    auto decided = f.Decisions();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].request_id, r.RequestID);
    EXPECT_EQ(decided[0].session_id, "s1");
    EXPECT_EQ(decided[0].device_id, "A");
    EXPECT_EQ(decided[0].tool, "Bash");
    EXPECT_EQ(decided[0].decision, decision);
  }
}

// Every answer that fails a check leaves the request pending: the hook still
// gets the decision of the correct answer that follows.
TEST(ApprovalManagerTest, RejectedAnswersLeaveTheRequestPending) {
  // One rejected answer with the error it must produce. Apart from the two device cases, each
  // varies a single element of an otherwise correct answer.
  struct Case {
    const char* name;
    // Makes the rejected answer: device, decision, key, signature.
    std::function<std::tuple<std::string, std::string, std::string, std::string>(
        Fixture&, const ApprovalRequest&)>
        answer;
    const char* error;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"unknown decision",
       [](Fixture& f, const ApprovalRequest& r) {
         // The signature covers "Allow" too, so it is the spelling alone that gets this refused.
         return std::tuple{std::string("A"), std::string("Allow"), f.key_a,
                           Fixture::Sign(f.seed_a, r, "Allow", "A")};
       },
       "invalid approval decision", &kApprovalDecisionInvalidKind},
      {"forged signature",
       [](Fixture& f, const ApprovalRequest&) {
         // The length is right for an Ed25519 signature, so the refusal comes from verification
         // and not from the size.
         return std::tuple{std::string("A"), std::string("allow"), f.key_a, std::string(64, 'x')};
       },
       "invalid approval signature", &kApprovalSignatureInvalidKind},
      {"signature over another decision",
       [](Fixture& f, const ApprovalRequest& r) {
         // The manager rebuilds the message with "allow" while the signature covers "deny".
         return std::tuple{std::string("A"), std::string("allow"), f.key_a,
                           Fixture::Sign(f.seed_a, r, "deny", "A")};
       },
       "invalid approval signature", &kApprovalSignatureInvalidKind},
      {"signature over another device id",
       [](Fixture& f, const ApprovalRequest& r) {
         // The answer claims device A, which passes the device check, but the signed text names B.
         return std::tuple{std::string("A"), std::string("allow"), f.key_a,
                           Fixture::Sign(f.seed_a, r, "allow", "B")};
       },
       "invalid approval signature", &kApprovalSignatureInvalidKind},
      {"signed with another key",
       [](Fixture& f, const ApprovalRequest& r) {
         // The message is correct, but it is signed with B's seed and presented with A's key.
         return std::tuple{std::string("A"), std::string("allow"), f.key_a,
                           Fixture::Sign(f.seed_b, r, "allow", "A")};
       },
       "invalid approval signature", &kApprovalSignatureInvalidKind},
      {"key of 31 bytes",
       [](Fixture& f, const ApprovalRequest& r) {
         // The signature itself is good; the size check refuses the shortened key before
         // verification is tried.
         return std::tuple{std::string("A"), std::string("allow"), f.key_a.substr(0, 31),
                           Fixture::Sign(f.seed_a, r, "allow", "A")};
       },
       "invalid approval signature", &kApprovalSignatureInvalidKind},
      {"another device's own signed answer",
       [](Fixture& f, const ApprovalRequest& r) {
         // Everything here is consistent for B, yet the request belongs to A. The device check
         // comes before the signature check, so the error is about the lease.
         return std::tuple{std::string("B"), std::string("allow"), f.key_b,
                           Fixture::Sign(f.seed_b, r, "allow", "B")};
       },
       "device does not hold the control lease", &kLeaseNotHeldKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps ids, the table and the recorded decisions separate.
    Fixture f;
    ApprovalRequest r = f.Create();
    auto waiting = f.WaitAsync(r.RequestID);
    auto [device, decision, key, signature] = c.answer(f, r);
    Status st = f.manager.Respond(r.RequestID, device, decision, key, signature);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(st.error().Is(*c.kind));
    // PendingFor skips consumed records, so finding the request proves the rejected answer did not
    // mark it as answered.
    EXPECT_EQ(f.manager.PendingFor("A")->RequestID, r.RequestID);
    // A refused answer returns before Report, so the callback hears nothing.
    EXPECT_TRUE(f.Decisions().empty());
    // The right answer still counts: the hook gets "deny", as signed.
    EXPECT_TRUE(
        f.manager.Respond(r.RequestID, "A", "deny", f.key_a, Fixture::Sign(f.seed_a, r, "deny", "A")));
    ApprovalOutcome out = waiting.get();
    EXPECT_EQ(out.decision, "deny");
    EXPECT_FALSE(out.error);
  }
}

TEST(ApprovalManagerTest, UnansweredRequestExpiresToLocalAndLateAnswersFail) {
  Fixture f;
  ApprovalRequest r = f.Create("s1", "A", 30s);
  // Wait holds the mutex from raising its count until it sleeps, and waiting() needs that mutex.
  // Seeing a count of 1 therefore means the clock was already read at offset zero.
  auto waiting = f.WaitAsync(r.RequestID);
  // The waiter must have looked at the clock before it moves: one that looks
  // first at the exact expiry instant ends the wait there.
  f.UntilWaiting(1);
  // At the exact expiry the request is still pending for PendingFor.
  f.offset_ms = 30'000;
  // PendingFor drops a request only when the time is past the expiry, and 30,000 is not greater
  // than 30,000. The waiter is not woken yet, since it would end the request at this very instant.
  EXPECT_TRUE(f.manager.PendingFor("A"));
  // Moves the clock to 30,001 ms and wakes the waiter, which discards the request.
  f.Advance(1ms);
  ApprovalOutcome out = waiting.get();
  EXPECT_EQ(out.decision, "local");
  EXPECT_EQ(ErrorText(out), "approval request expired");
  EXPECT_TRUE(out.error->Is(kApprovalExpiredKind));
  EXPECT_EQ(f.manager.size(), 0u);
  // The waiter reports "expired" before Wait returns, so the list is complete once the future is
  // ready.
  auto decided = f.Decisions();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].decision, "expired");
  // The phone's answer comes too late.
  EXPECT_EQ(ErrorText(f.manager.Respond(r.RequestID, "A", "allow", f.key_a,
                                        Fixture::Sign(f.seed_a, r, "allow", "A"))),
            "approval request not found");
}

TEST(ApprovalManagerTest, AnswerAfterTheExpiryBeforeTheWaiterNoticed) {
  Fixture f;
  ApprovalRequest r = f.Create("s1", "A", 30s);
  // Exactly at the expiry instant an answer still counts.
  f.offset_ms = 30'000;
  // Nobody is waiting yet, so the decision rests in the record until the Wait below collects it.
  EXPECT_TRUE(f.manager.Respond(r.RequestID, "A", "allow", f.key_a,
                                Fixture::Sign(f.seed_a, r, "allow", "A")));
  // The clock still stands at the expiry, where Wait would end an unanswered request. It gets
  // "allow" because the decision is looked at first.
  EXPECT_EQ(f.manager.Wait(Context::Background(), r.RequestID).decision, "allow");

  // One millisecond later it is refused and the request removed; the waiter
  // falls back to the local prompt.
  ApprovalRequest late = f.Create("s1", "A", 30s);  // expires at 60 s
  // The second request was filed at 30,000 ms with a wait of 30 s, so 60,001 is one past its
  // expiry.
  f.offset_ms = 60'001;
  // This refusal also erases the entry, which is why the same answer sent again is told "not
  // found" instead of "expired".
  Status st = f.manager.Respond(late.RequestID, "A", "allow", f.key_a,
                                Fixture::Sign(f.seed_a, late, "allow", "A"));
  EXPECT_EQ(ErrorText(st), "approval request expired");
  EXPECT_TRUE(st.error().Is(kApprovalExpiredKind));
  EXPECT_EQ(ErrorText(f.manager.Respond(late.RequestID, "A", "allow", f.key_a,
                                        Fixture::Sign(f.seed_a, late, "allow", "A"))),
            "approval request not found");
  // This Wait begins after the entry is gone, so it takes the unknown-id path and returns at once
  // with "deny" and an error.
  ApprovalOutcome out = f.manager.Wait(Context::Background(), late.RequestID);
  EXPECT_EQ(out.decision, "deny");
  EXPECT_EQ(ErrorText(out), "approval request not found");
}

TEST(ApprovalManagerTest, SecondAnswer) {
  Fixture f;
  ApprovalRequest r = f.Create();
  std::string sig = Fixture::Sign(f.seed_a, r, "allow", "A");
  // Before the waiter took the decision.
  ASSERT_TRUE(f.manager.Respond(r.RequestID, "A", "allow", f.key_a, sig));
  // The identical, correctly signed answer is stopped by the consumed flag, before its signature
  // is looked at.
  Status again = f.manager.Respond(r.RequestID, "A", "allow", f.key_a, sig);
  EXPECT_EQ(ErrorText(again), "approval request already handled");
  EXPECT_TRUE(again.error().Is(kApprovalConsumedKind));
  // The answered request is still in the table at this point, but it is no longer offered to the
  // device.
  EXPECT_FALSE(f.manager.PendingFor("A"));
  EXPECT_EQ(f.manager.Wait(Context::Background(), r.RequestID).decision, "allow");
  // After the waiter removed it.
  EXPECT_EQ(ErrorText(f.manager.Respond(r.RequestID, "A", "allow", f.key_a, sig)),
            "approval request not found");
  // The refused repeats add no report; only the accepted answer did.
  EXPECT_EQ(f.Decisions().size(), 1u);
}

// A cancellation that comes after an accepted answer does not take the
// answer away from the waiter, nor report the request twice.
TEST(ApprovalManagerTest, CancellationAfterAnAnswer) {
  Fixture f;
  ApprovalRequest r = f.Create();
  auto waiting = f.WaitAsync(r.RequestID);
  f.UntilWaiting(1);
  {
    // Holding the waiter back is not possible from here, so answer and
    // cancel back to back; whichever order the waiter sees, it gets "allow".
    ASSERT_TRUE(f.manager.Respond(r.RequestID, "A", "allow", f.key_a,
                                  Fixture::Sign(f.seed_a, r, "allow", "A")));
    // If this removes the entry before the waiter wakes, the waiter still holds the record, and
    // DiscardLocked leaves an answered record's decision alone.
    f.manager.CancelSession("s1");
  }
  EXPECT_EQ(waiting.get().decision, "allow");
  auto decided = f.Decisions();
  // DiscardLocked returns nothing for an answered request, so the cancellation has nothing to
  // report.
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].decision, "allow");
}

TEST(ApprovalManagerTest, CancellationAnswersDeny) {
  Fixture f;
  ApprovalRequest s1a = f.Create("s1", "A");
  ApprovalRequest s2a = f.Create("s2", "A");
  ApprovalRequest s3b = f.Create("s3", "B");
  auto w1 = f.WaitAsync(s1a.RequestID);
  auto w2 = f.WaitAsync(s2a.RequestID);
  auto w3 = f.WaitAsync(s3b.RequestID);
  // All three must be inside Wait before the first cancellation. A Wait that started afterwards
  // would find no entry and return an error, which the check on o1 rules out.
  f.UntilWaiting(3);

  f.manager.CancelSession("s1");
  ApprovalOutcome o1 = w1.get();
  EXPECT_EQ(o1.decision, "deny");
  EXPECT_FALSE(o1.error);
  // Only the request of s1 went; the other request of device A, in s2, is untouched.
  EXPECT_EQ(f.manager.size(), 2u);

  // Device A's first request is already gone, so this ends only the one in s2.
  f.manager.CancelDevice("A");
  EXPECT_EQ(w2.get().decision, "deny");
  EXPECT_EQ(f.manager.size(), 1u);
  EXPECT_EQ(f.manager.PendingFor("B")->RequestID, s3b.RequestID);
  EXPECT_EQ(ErrorText(f.manager.Respond(s1a.RequestID, "A", "allow", f.key_a,
                                        Fixture::Sign(f.seed_a, s1a, "allow", "A"))),
            "approval request not found");

  f.manager.CancelDevice("B");
  EXPECT_EQ(w3.get().decision, "deny");
  // Cancellations report from the calling thread before they return, so all three entries are
  // present.
  auto decided = f.Decisions();
  ASSERT_EQ(decided.size(), 3u);
  for (const auto& d : decided) EXPECT_EQ(d.decision, "canceled");
}

TEST(ApprovalManagerTest, WaiterContextEnds) {
  Fixture f;
  ApprovalRequest r = f.Create();
  Context cancel = Context::Background().WithCancel();
  auto waiting = f.WaitAsync(r.RequestID, cancel);
  // Gives the other thread time to fall asleep, so that the cancel has to wake it. If it has not
  // started by then, the result is the same, because the loop checks the context before sleeping.
  std::this_thread::sleep_for(20ms);
  cancel.Cancel();
  ApprovalOutcome out = waiting.get();
  EXPECT_EQ(out.decision, "local");
  EXPECT_EQ(ErrorText(out), "context canceled");
  EXPECT_EQ(f.manager.size(), 0u);

  ApprovalRequest r2 = f.Create();
  // The fixture's clock stands still, so the request cannot expire; only the context's 30 ms of
  // real time can end this wait, which is why Wait shortens its sleep to the context's deadline.
  out = f.manager.Wait(Context::Background().WithTimeout(30ms), r2.RequestID);
  EXPECT_EQ(out.decision, "local");
  EXPECT_EQ(ErrorText(out), "context deadline exceeded");
  auto decided = f.Decisions();
  ASSERT_EQ(decided.size(), 2u);
  // The hook is told "local", while the callback receives the reason "canceled"; a context timeout
  // is reported the same way as a cancel.
  EXPECT_EQ(decided[1].decision, "canceled");

  out = f.manager.Wait(Context::Background(), "apr_unknown");
  EXPECT_EQ(out.decision, "deny");
  EXPECT_EQ(ErrorText(out), "approval request not found");
}

TEST(ApprovalManagerTest, PendingForGivesTheFirstToExpire) {
  Fixture f;
  EXPECT_FALSE(f.manager.PendingFor("A"));
  // The later expiry is filed first and gets the smaller id, so taking the first entry in map
  // order would give the wrong request.
  ApprovalRequest later = f.Create("s1", "A", 60s);
  ApprovalRequest sooner = f.Create("s2", "A", 20s);
  ApprovalRequest other = f.Create("s3", "B", 5s);
  EXPECT_EQ(f.manager.PendingFor("A")->RequestID, sooner.RequestID);
  EXPECT_EQ(f.manager.PendingFor("B")->RequestID, other.RequestID);
  // Past the expiries at 20,000 and 5,000 ms but before the one at 60,000. The expired requests
  // stay in the table and are merely skipped.
  f.offset_ms = 21'000;  // sooner has expired, nobody waited on it
  EXPECT_EQ(f.manager.PendingFor("A")->RequestID, later.RequestID);
  EXPECT_FALSE(f.manager.PendingFor("B"));
  ASSERT_TRUE(f.manager.Respond(later.RequestID, "A", "allow", f.key_a,
                                Fixture::Sign(f.seed_a, later, "allow", "A")));
  // The answered request has not been taken by any waiter, so this passes because consumed records
  // are skipped.
  EXPECT_FALSE(f.manager.PendingFor("A"));
}

// Nothing pokes this manager, so the timed sleep alone must wake the waiter once the 50 ms are
// over.
TEST(ApprovalManagerTest, RealClockExpiry) {
  ApprovalManager manager;
  auto r = manager.Create("s", "A", "claude", "Bash", "ls", 50ms);
  ASSERT_TRUE(r);
  ApprovalOutcome out = manager.Wait(Context::Background(), r->RequestID);
  EXPECT_EQ(out.decision, "local");
  EXPECT_EQ(ErrorText(out), "approval request expired");
}

TEST(SummaryTest, ToolCalls) {
  std::string c300(300, 'c');
  std::string e301;
  // Each character takes two bytes in UTF-8, so the string is 602 bytes long and its first 600
  // bytes are exactly 300 characters.
  for (int i = 0; i < 301; ++i) e301 += "é";
  std::string e300 = e301.substr(0, 600);
  struct Case {
    const char* name;
    // No value stands for a null pointer and gives the tool name, unlike the text "null", which
    // parses to a JSON null and is summarised as "null".
    std::optional<std::string> input;  // JSON text; none: no tool_input
    std::string want;
  } cases[] = {
      {"command", R"({"command":"ls -la","description":"list"})", "ls -la"},
      {"command of 300 stays whole", Json{{"command", c300}}.dump(), c300},
      {"command of 301 is cut", Json{{"command", c300 + "d"}}.dump(), c300 + "…"},
      {"code points, not bytes", Json{{"command", e301}}.dump(), e300 + "…"},
      {"empty command: the JSON text", R"({"command":""})", R"({"command":""})"},
      {"command not a string", R"({"command":["ls"]})", R"({"command":["ls"]})"},
      {"other object", R"({"file_path":"/a/b","content":"x"})",
       R"({"file_path":"/a/b","content":"x"})"},
      {"string input", R"("just text")", R"("just text")"},
      {"null input", "null", "null"},
      {"long JSON text is cut", Json{{"content", c300}}.dump(),
       Json{{"content", c300}}.dump().substr(0, 300) + "…"},
      {"no input: the tool name", std::nullopt, "Bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.input) {
      auto parsed = ParseJson(*c.input);
      // Stops here on a bad table entry, since the next line dereferences the parsed value.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(SummarizeToolCall(&*parsed, "Bash"), c.want);
    } else {
      EXPECT_EQ(SummarizeToolCall(nullptr, "Bash"), c.want);
    }
  }
}

}  // namespace
}  // namespace tiderun::remote
