/*
 * Tests key derivation, key text and sealing with known answers, round trips and tables of inputs
 * that must fail. The known answers pin the info text and the byte layout of a blob, which a round
 * trip alone would not notice changing. Randomly sealed blobs are checked by their properties
 * instead: length, distinct nonces and whether they open. Failure tables compare the whole error
 * text as a literal, so rewording a message in the header breaks them.
 */
#include "proto/e2ee.h"

#include <gtest/gtest.h>

#include <set>

namespace tiderun::e2ee {
namespace {

// Reads two digits per byte, so "0b" becomes the single byte 0x0b. An odd last digit is dropped
// without notice, so vectors need an even length.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xfb would be negative and
  // index in front of the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Both ends are included: Range(0, 31) is 32 bytes. The counter is an int so that a range up to
// 0xff ends; a one-byte counter would wrap around.
std::string Range(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(HkdfTest, Rfc5869Sha256Vectors) {
  struct Case {
    const char* name;
    // Strings rather than C strings, because Range(0x00, ...) starts with a zero byte that would
    // end a C string at once.
    std::string ikm, salt, info;
    size_t length;
    const char* okm;
  };
  // 42 and 82 are not multiples of the 32-byte hash, so they need two and three expand blocks with
  // the last one cut. The 80-byte salt exceeds the 64-byte HMAC block and is hashed first. The
  // last case takes the path that leaves the salt parameter out.
  const Case cases[] = {
      {"basic", std::string(22, '\x0b'), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = Hkdf(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().text();
    EXPECT_EQ(ToHex(*okm), c.okm) << c.name;
  }
}

TEST(DeriveKeyTest, TerminalKeyUsesTheInfoText) {
  // Computed independently with HMAC-SHA-256 (extract with 32 zero bytes,
  // one expand block) over info "tiderun-e2ee-v1|terminal|<device id>".
  std::string root = Range(0, 31);
  const char* device = "6f1c2e0a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
  auto key = TerminalKey(root, device);
  ASSERT_TRUE(key);
  EXPECT_EQ(ToHex(*key), "015dec0f9fc8cf476b69518f2f8141c9876570049ee7661d777e256763da8e74");
  // Spells the label out, so a changed kTerminalLabel fails here instead of silently giving
  // devices other keys.
  auto same = DeriveKey(root, "terminal", device);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *key);
  auto other = DeriveKey(root, "terminal", "another-device");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
}

TEST(DeriveKeyTest, RefusesRootKeysOfOtherLengths) {
  // 31 and 33 lie directly on either side of the one accepted length.
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto key = DeriveKey(std::string(n, 'k'), "terminal", "d");
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(key.error().text(), "e2ee: root key must be 32 bytes") << n;
  }
}

TEST(KeyTextTest, RoundTripsAndRefusesBadText) {
  std::string root = Range(0, 31);
  EXPECT_EQ(EncodeKey(root), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  // Chosen to hit both replaced characters: three bytes 0xfb split into the 6-bit values 62, 63,
  // 47 and 59, which read "-_v7".
  std::string high(32, '\xfb');
  EXPECT_EQ(EncodeKey(high).size(), 43u);
  EXPECT_EQ(EncodeKey(high).find_first_of("+/="), std::string::npos);
  auto back = DecodeKey(EncodeKey(high));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, high);

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The 31 and 33 byte keys encode to 42 and 44 characters, both well-formed, so they reach the
  // length check, as does the empty text. The last case has 43 + 2 = 45 characters, and 45 % 4 = 1
  // fails before decoding.
  const Case cases[] = {
      {"31 bytes", EncodeKey(std::string(31, 'a')), "e2ee: key must be 32 bytes"},
      {"33 bytes", EncodeKey(std::string(33, 'a')), "e2ee: key must be 32 bytes"},
      {"empty", "", "e2ee: key must be 32 bytes"},
      {"padded", EncodeKey(root) + "=", "e2ee: key text is not unpadded url-safe base64"},
      {"standard alphabet", "+" + EncodeKey(root).substr(1),
       "e2ee: key text is not unpadded url-safe base64"},
      {"space", " " + EncodeKey(root), "e2ee: key text is not unpadded url-safe base64"},
      {"impossible length", EncodeKey(root) + "AA", "e2ee: key text is not unpadded url-safe base64"},
  };
  for (const auto& c : cases) {
    auto key = DecodeKey(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().text(), c.error) << c.name;
  }
}

TEST(SealTest, AesGcmKnownAnswers) {
  // AES-256-GCM vectors of the GCM specification (test cases 13, 14 and 16).
  struct Case {
    const char* name;
    const char *key, *nonce, *plain, *ad, *cipher, *tag;
  };
  // The first case yields a tag alone. The last has 60 bytes of text, three full 16-byte blocks
  // and a partial one of 12, plus 20 bytes of associated data.
  const Case cases[] = {
      {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"one block", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"with associated data",
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
       "b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto sealed = SealWithNonceForTesting(Hex(c.key), Hex(c.nonce), Hex(c.plain), Hex(c.ad));
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().text();
    // Pins the order nonce, ciphertext, tag that the phone's side relies on.
    EXPECT_EQ(ToHex(*sealed), std::string(c.nonce) + c.cipher + c.tag) << c.name;
    auto opened = Open(Hex(c.key), *sealed, Hex(c.ad));
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(*opened, Hex(c.plain)) << c.name;
  }
}

TEST(SealTest, FreshNonceEveryTimeAndTwentyEightBytesLonger) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  // A set drops duplicates, so it reaches 50 entries only if no nonce came twice. A chance repeat
  // among 50 values of 96 bits is negligible.
  std::set<std::string> nonces;
  for (int i = 0; i < 50; ++i) {
    auto sealed = Seal(*key, "hello", "terminal.output|s|1");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 5u + 28u);
    nonces.insert(sealed->substr(0, 12));
  }
  EXPECT_EQ(nonces.size(), 50u);
  auto other = GenerateKey();
  ASSERT_TRUE(other);
  EXPECT_NE(*key, *other);
}

TEST(SealTest, AssociatedDataBindsTypeSessionAndSequence) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(AssociatedData("terminal.output", "sess-1", 42), "terminal.output|sess-1|42");
  std::string ad = AssociatedData("terminal.output", "sess-1", 42);
  auto sealed = Seal(*key, "chunk 42", ad);
  ASSERT_TRUE(sealed);
  auto opened = Open(*key, *sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "chunk 42");

  auto wrong_key = GenerateKey();
  ASSERT_TRUE(wrong_key);
  std::string flipped_tag = *sealed;
  flipped_tag.back() ^= 1;
  std::string flipped_body = *sealed;
  // The sealed blob has 36 bytes: nonce at 0 to 11, ciphertext at 12 to 19, tag at 20 to 35. Index
  // 13 is thus the second ciphertext byte, and back() above is in the tag.
  flipped_body[13] ^= 0x80;
  std::string flipped_nonce = *sealed;
  flipped_nonce[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, sealed, ad;
  };
  // Each case departs from the good call in one respect, and all must give the same text. Cutting
  // one byte leaves 35, so Open takes the last ciphertext byte as the start of the tag. The 20 and
  // 12 byte pieces hold a nonce but no full tag, so they stop at the length check without any
  // decryption.
  const Case cases[] = {
      {"moved to another sequence", *key, *sealed, AssociatedData("terminal.output", "sess-1", 43)},
      {"moved to another session", *key, *sealed, AssociatedData("terminal.output", "sess-2", 42)},
      {"moved to another type", *key, *sealed, AssociatedData("terminal.frame", "sess-1", 42)},
      {"no associated data", *key, *sealed, ""},
      {"another key", *wrong_key, *sealed, ad},
      {"tampered tag", *key, flipped_tag, ad},
      {"tampered body", *key, flipped_body, ad},
      {"tampered nonce", *key, flipped_nonce, ad},
      {"truncated", *key, sealed->substr(0, sealed->size() - 1), ad},
      {"only nonce and part of a tag", *key, sealed->substr(0, 20), ad},
      {"bare nonce", *key, sealed->substr(0, 12), ad},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, c.sealed, c.ad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "e2ee: message authentication failed") << c.name;
  }
}

TEST(SealTest, ErrorTexts) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  struct Case {
    const char* name;
    Result<std::string> result;
    const char* error;
  };
  // The 40-byte payload is long enough to open, so only the key can be at fault. The 11-byte case
  // is one short of a nonce; 12 bytes would already give the authentication error.
  const Case cases[] = {
      {"seal, short key", Seal(std::string(31, 'k'), "x", ""), "e2ee: key must be 32 bytes"},
      {"seal, long key", Seal(std::string(33, 'k'), "x", ""), "e2ee: key must be 32 bytes"},
      {"open, short key", Open("", std::string(40, 'x'), ""), "e2ee: key must be 32 bytes"},
      {"open, 11 bytes", Open(*key, std::string(11, 'x'), ""), "e2ee: payload shorter than a nonce"},
      {"open, empty", Open(*key, "", ""), "e2ee: payload shorter than a nonce"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.error) << c.name;
  }
}

TEST(SealTest, SealsLargeAndEmptyPlainText) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  // Size 0 gives a blob of just nonce and tag, 28 bytes, which is the shortest that Open accepts.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1024}, size_t{32768}, size_t{1} << 20}) {
    std::string plain(n, 'x');
    // 7 is odd, so i * 7 runs through all 256 byte values before repeating, zero bytes included.
    // Misplaced or cut text would therefore show in the comparison.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
    auto sealed = Seal(*key, plain, "terminal.output|s|7");
    ASSERT_TRUE(sealed) << n;
    auto opened = Open(*key, *sealed, "terminal.output|s|7");
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

}  // namespace
}  // namespace tiderun::e2ee
