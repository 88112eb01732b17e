// Ed25519 against the known answers of RFC 8032 (section 7.1), and the text
// a device signs for an approval.
#include "proto/ed25519.h"

#include <gtest/gtest.h>

namespace tiderun::e2ee {
namespace {

// Takes two digits per byte, so "af82" becomes the bytes af and 82 and an empty text gives an
// empty string. Writing the bound as i + 1 < size avoids a wrap-around on empty input and drops an
// unpaired last digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// All members but `name` are hex texts and go through Unhex before use.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// The messages are zero, one and two bytes long, so the empty message is covered too. Other tests
// pick entries by index, so the order matters.
const Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, KnownAnswers) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    std::string seed = Unhex(v.seed), pub = Unhex(v.public_key), msg = Unhex(v.message),
                sig = Unhex(v.signature);
    auto derived = Ed25519PublicKey(seed);
    ASSERT_TRUE(derived);
    EXPECT_EQ(*derived, pub);
    auto signed_ = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signed_);
    // An exact comparison works because Ed25519 is deterministic: the same seed and message give
    // the same 64 bytes each time.
    EXPECT_EQ(*signed_, sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  }
}

TEST(Ed25519, RefusesWhatDoesNotMatch) {
  // Index 2 is the two-byte message; the entry used here must have a non-empty message, since its
  // first byte is altered below.
  const Vector& v = kRfc8032[2];
  std::string pub = Unhex(v.public_key), msg = Unhex(v.message), sig = Unhex(v.signature);
  std::string flipped_sig = sig;
  // Changes one bit and keeps the length at 64, so the refusal has to come from the signature
  // check and not from the length test.
  flipped_sig[10] ^= 1;
  std::string other_msg = msg;
  other_msg[0] ^= 1;
  // The 63- and 65-byte signatures and the 31- and 0-byte keys stop at the length test; the other
  // cases have the right sizes and reach OpenSSL.
  struct Case {
    const char* name;
    std::string key, message, signature;
  } cases[] = {
      {"flipped signature bit", pub, msg, flipped_sig},
      {"other message", pub, other_msg, sig},
      {"other key", Unhex(kRfc8032[1].public_key), msg, sig},
      {"short signature", pub, msg, sig.substr(0, 63)},
      {"long signature", pub, msg, sig + "x"},
      {"short key", pub.substr(0, 31), msg, sig},
      {"empty key", "", msg, sig},
      {"zero signature", pub, msg, std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Ed25519Verify(c.key, c.message, c.signature)) << c.name;
  }
  EXPECT_FALSE(Ed25519Sign("short", msg));
  // Comparing the text shows that the length check refused the seed, not a later OpenSSL failure.
  EXPECT_EQ(Ed25519PublicKey("short").error().text(), kEd25519KeyLength);
}

TEST(Ed25519, FreshKeysSignAndVerify) {
  auto seed = Ed25519GenerateSeed();
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 32u);
  auto other = Ed25519GenerateSeed();
  ASSERT_TRUE(other);
  // Two random 32-byte seeds practically never coincide, so equality would point to a buffer that
  // was not filled.
  EXPECT_NE(*seed, *other);
  auto pub = Ed25519PublicKey(*seed);
  ASSERT_TRUE(pub);
  auto sig = Ed25519Sign(*seed, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(*pub, "hello", *sig));
  EXPECT_FALSE(Ed25519Verify(*Ed25519PublicKey(*other), "hello", *sig));
}

TEST(Ed25519, ApprovalMessage) {
  EXPECT_EQ(ApprovalMessage("apr_0123", "apr_abcd", "allow-always", 1765700000123, "dev-1"),
            "tiderun-approval-v1|apr_0123|apr_abcd|allow-always|1765700000123|dev-1");
  // A negative expiry keeps its sign, and an empty device id still leaves the last separator in
  // place.
  EXPECT_EQ(ApprovalMessage("r", "n", "deny", -5, ""), "tiderun-approval-v1|r|n|deny|-5|");
}

}  // namespace
}  // namespace tiderun::e2ee
