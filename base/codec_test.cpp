#include "base/codec.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tiderun {
namespace {

TEST(Codec, Base64Vectors) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), coded);
    auto back = Base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
  std::string binary("\x00\xff\x10", 3);
  EXPECT_EQ(*Base64Decode(Base64Encode(binary)), binary);
}

TEST(Codec, Base64Refuses) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zm_v", "=Zg=", "Zg==Zg=="}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().text(), "illegal base64 data");
    }
  }
}

TEST(Codec, CanonicalBase64RefusesOtherSpellingsOfTheSameBytes) {
  auto hi = Base64DecodeCanonical("aGk=");
  ASSERT_TRUE(hi);
  EXPECT_EQ(*hi, "hi");
  EXPECT_EQ(*Base64DecodeCanonical(""), "");
  // "aGl=" carries the same two bytes with a non-zero padding bit: the lenient
  // decoding takes it, the canonical one does not.
  EXPECT_TRUE(Base64Decode("aGl="));
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a-k=", "aGk=\n", "====", "aGk==="}) {
    auto r = Base64DecodeCanonical(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().text(), "illegal base64 data");
    }
  }
}

TEST(Codec, Base64Url) {
  EXPECT_EQ(Base64UrlEncode(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlEncode(""), "");
}

TEST(Codec, Sha256) {
  // FIPS 180-2 appendix B.1.
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Codec, Sha1) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The accept value of RFC 6455 section 1.3.
  EXPECT_EQ(Base64Encode(Sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tiderun
