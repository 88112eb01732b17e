/*
 * Pins the wire layout of native packets by comparing built packets with strings assembled by
 * hand, then parsing the same bytes back. The refusal tests run tables of inputs through the
 * builder and the parser and compare the exact error text, so rewording a message breaks them. The
 * two constants below supply the valid parts, so a table row shows just what it spoils.
 */
#include "proto/native.h"

#include <gtest/gtest.h>

namespace tiderun::proto {
namespace {

// Both constants are 32 characters; the nonce mixes upper and lower case, so the comparisons also
// show that its case survives the round trip.
const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kNonce = "fedcba9876543210FEDCBA9876543210";

TEST(NativePacketTest, StartPacketLayout) {
  auto packet = NativeStart(kEpoch, kNonce, 120, 40);
  ASSERT_TRUE(packet.has_value()) << packet.error().text();
  // The explicit lengths keep the zero bytes, at which a plain literal would end; 0x0078 is 120
  // columns and 0x0028 is 40 rows.
  std::string want = std::string("\0LFN1S", 6) + kEpoch + kNonce + std::string("\x00\x78\x00\x28", 4);
  EXPECT_EQ(*packet, want);
  EXPECT_EQ(packet->size(), kNativeStartSize);

  auto parsed = ParseNativePacket(*packet);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->kind, 'S');
  EXPECT_EQ(parsed->epoch, kEpoch);
  EXPECT_EQ(parsed->nonce, kNonce);
  EXPECT_EQ(parsed->columns, 120);
  EXPECT_EQ(parsed->rows, 40);
}

TEST(NativePacketTest, StartPacketRefusals) {
  // Cutting the first character leaves 31; adding a letter that is not hexadecimal restores 32, so
  // the character check must be what refuses it.
  struct Case {
    const char* name;
    std::string epoch, nonce;
    int columns, rows;
    const char* want;
  } cases[] = {
      {"nonce of 31", kEpoch, kNonce.substr(1), 120, 40, "invalid native nonce"},
      {"nonce not hex", kEpoch, kNonce.substr(1) + "g", 120, 40, "invalid native nonce"},
      {"19 columns", kEpoch, kNonce, 19, 40, "invalid native geometry"},
      {"401 columns", kEpoch, kNonce, 401, 40, "invalid native geometry"},
      {"4 rows", kEpoch, kNonce, 120, 4, "invalid native geometry"},
      {"301 rows", kEpoch, kNonce, 120, 301, "invalid native geometry"},
      {"epoch of 33", kEpoch + "0", kNonce, 120, 40, "invalid native epoch"},
      {"epoch not hex", kEpoch.substr(1) + "z", kNonce, 120, 40, "invalid native epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = NativeStart(c.epoch, c.nonce, c.columns, c.rows);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().text(), c.want);
  }
  // Both ends of each range are allowed.
  EXPECT_TRUE(NativeStart(kEpoch, kNonce, 20, 5).has_value());
  EXPECT_TRUE(NativeStart(kEpoch, kNonce, 400, 300).has_value());
}

TEST(NativePacketTest, DataPacketLayout) {
  // Ten bytes with a zero byte before the last: a payload handled as a C string would come back
  // short.
  std::string bytes("\x1b[?1049h\0x", 10);
  auto packet = NativeData(kEpoch, bytes);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, std::string("\0LFN1D", 6) + kEpoch + bytes);
  EXPECT_EQ(packet->size(), 38 + bytes.size());
  auto parsed = ParseNativePacket(*packet);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->kind, 'D');
  EXPECT_EQ(parsed->epoch, kEpoch);
  EXPECT_EQ(parsed->data, bytes);

  auto bad = NativeData("nothex", bytes);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid native epoch");
}

TEST(NativePacketTest, ParseRefusesGarbage) {
  std::string start = *NativeStart(kEpoch, kNonce, 80, 24);
  std::string data = *NativeData(kEpoch, "x");
  // Offset 5 is the kind, 6 the epoch, 70 the columns. The overlong packet carries 1 + 32768 =
  // 32769 data bytes, one too many; 0x0013 is 19 columns, one too few.
  struct Case {
    const char* name;
    std::string packet;
    const char* want;
  } cases[] = {
      {"empty", "", "invalid native packet"},
      {"wrong magic", "\x01" + start.substr(1), "invalid native packet"},
      {"unknown kind", start.substr(0, 5) + "X" + start.substr(6), "invalid native packet"},
      {"short start", start.substr(0, 73), "invalid native packet"},
      {"long start", start + "x", "invalid native packet"},
      {"data without bytes", data.substr(0, 38), "invalid native packet"},
      {"data too long", data + std::string(kNativeMaxData, 'x'), "invalid native packet"},
      {"bad epoch", data.substr(0, 6) + std::string(32, 'q') + "x", "invalid native epoch"},
      {"bad geometry", start.substr(0, 70) + std::string("\x00\x13\x00\x18", 4),
       "invalid native geometry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseNativePacket(c.packet);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tiderun::proto
