/*
 * Checks approval parsing, signing and key reading without a relay or a terminal. The signature
 * test generates a real key pair and verifies against the signed text written out by hand; the
 * other two run mostly on tables of inputs and expected results.
 */
#include "device/approve.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "proto/ed25519.h"

namespace tiderun::device {
namespace {

TEST(ApprovalRequest, ReadsThePayloadAndRefusesOneMissingWhatIsSigned) {
  auto r = ParseApprovalRequest(Json::parse(
      R"({"requestId":"r1","sessionId":"s1","nonce":"n1","agent":"claude","toolName":"Bash",)"
      R"("summary":"ls","expiresAtMs":1700000000123})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->request_id, "r1");
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->nonce, "n1");
  EXPECT_EQ(r->agent, "claude");
  EXPECT_EQ(r->tool_name, "Bash");
  EXPECT_EQ(r->summary, "ls");
  // This value does not fit in 32 bits, so a narrower conversion would show up here.
  EXPECT_EQ(r->expires_at_ms, 1700000000123);
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"nonce":"n","expiresAtMs":1})", "approval request without requestId or nonce"},
      {R"({"requestId":"r","expiresAtMs":1})", "approval request without requestId or nonce"},
      {R"({"requestId":"r","nonce":"n"})", "approval request without expiresAtMs"},
      {R"({"requestId":"r","nonce":"n","expiresAtMs":"1"})", "approval request without expiresAtMs"},
      {R"([])", "approval request is not an object"},
  };
  for (const auto& c : cases) {
    auto bad = ParseApprovalRequest(Json::parse(c.json));
    // Stops the test on an unexpected success, before the error is read from a result that has
    // none.
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error().text(), c.error);
  }
}

TEST(ApprovalRequest, TheSignatureCoversEveryFieldWithTheDevicesKey) {
  auto keys = GenerateKeyPair();
  ASSERT_TRUE(keys);
  Config config{.device_id = "dev1", .private_key = keys->private_key, .public_key = keys->public_key};
  // Only signed fields are filled in; session, agent, tool and summary are not part of the
  // signature.
  ApprovalRequest request{.request_id = "r1", .nonce = "n1", .expires_at_ms = 42};
  auto signature = SignApproval(config, request, "allow-always");
  ASSERT_TRUE(signature) << signature.error().text();
  auto raw = Base64Decode(*signature);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), e2ee::kEd25519SignatureSize);
  std::string key = *Base64Decode(keys->public_key);
  // Spelling out the whole message pins the prefix, the separator and the field order, so a change
  // to any of them fails here.
  EXPECT_TRUE(e2ee::Ed25519Verify(key, "tiderun-approval-v1|r1|n1|allow-always|42|dev1", *raw));
  // The same signature must not pass for a different decision.
  EXPECT_FALSE(e2ee::Ed25519Verify(key, "tiderun-approval-v1|r1|n1|allow|42|dev1", *raw));
  for (const char* d : {"allow", "deny", "allow-always", "local"}) EXPECT_TRUE(IsApprovalDecision(d)) << d;
  EXPECT_FALSE(IsApprovalDecision("Allow"));
}

// Keys read at once: the answer is found even right after an arrow key's
// sequence, and the bytes of a sequence are never taken for an answer.
TEST(PromptKey, FindsTheAnswerAmongTheKeysOfOneRead) {
  // The Alt case writes its escape and letter as two literals, because a hex escape would
  // otherwise take in the following 'a' as another digit.
  struct Case {
    const char* name;
    std::string keys;
    char want;
  } cases[] = {
      {"an answer", "d", 'd'},
      {"the first answer counts", "zqaA", 'a'},
      {"an arrow then an answer", "\x1b[Ad", 'd'},
      {"an arrow alone", "\x1b[A", 0},
      {"a sequence whose final byte is an answer key", "\x1b[1;5A\x1b[2~\x1b[200~", 0},
      {"a function key then an answer", "\x1bOPl", 'l'},
      {"Alt with an answer key is no answer", "\x1b" "a", 0},
      {"a lone Escape", "\x1b", '\x1b'},
      {"an Escape after other keys", "zq\x1b", '\x1b'},
      {"undecided", "xu", 'u'},
      {"nothing", "zq\r", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptKey(c.keys), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tiderun::device
