/*
 * Builds and parses binary packets made of five magic bytes, a kind byte, a 32-character hex epoch
 * and a payload. Kind 'S' carries a nonce and the terminal size, kind 'D' carries raw data. Both
 * builders go through Packet for the common front, and the parser reads the same fields back at
 * fixed offsets.
 */
#include "proto/native.h"

#include <algorithm>
#include <cctype>

namespace tiderun::proto {
namespace {

// The length is given because the literal starts with a zero byte; without it the view would be
// empty.
constexpr std::string_view kMagic("\0LFN1", 5);

// Taking each character as unsigned char matters, since isxdigit is undefined for negative values.
bool IsHex32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool ValidGeometry(int columns, int rows) {
  return columns >= 20 && columns <= 400 && rows >= 5 && rows <= 300;
}

// The shared part of both packets: header and epoch.
Result<std::string> Packet(char kind, std::string_view epoch, std::string_view payload) {
  if (!IsHex32(epoch)) return Fail("invalid native epoch");
  std::string out;
  out.reserve(kNativeDataOffset + payload.size());
  out.append(kMagic);
  out.push_back(kind);
  out.append(epoch);
  out.append(payload);
  return out;
}

// High byte first: 400 is 0x0190 and is stored as 01 90.
void PutU16(std::string& out, int value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// Without the casts a byte such as 0x90 could be negative where char is signed and spoil the high
// byte. The caller must ensure that at + 1 is inside `in`.
int GetU16(std::string_view in, size_t at) {
  return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

}  // namespace

Result<std::string> NativeStart(std::string_view epoch, std::string_view nonce, int columns,
                                int rows) {
  if (!IsHex32(nonce)) return Fail("invalid native nonce");
  if (!ValidGeometry(columns, rows)) return Fail("invalid native geometry");
  std::string payload(nonce);
  // With 38 bytes in front and a 32-byte nonce, columns land at offset 70 and rows at 72, where
  // the parser looks for them.
  PutU16(payload, columns);
  PutU16(payload, rows);
  return Packet('S', epoch, payload);
}

Result<std::string> NativeData(std::string_view epoch, std::string_view data) {
  return Packet('D', epoch, data);
}

Result<NativePacket> ParseNativePacket(std::string_view packet) {
  // The length test must come first, because the fixed-offset reads of kind and epoch below rely
  // on it.
  if (packet.size() < kNativeDataOffset || packet.substr(0, kMagic.size()) != kMagic) {
    return Fail("invalid native packet");
  }
  NativePacket out;
  out.kind = packet[5];
  out.epoch = std::string(packet.substr(6, 32));
  if (out.kind == 'S') {
    if (packet.size() != kNativeStartSize) return Fail("invalid native packet");
    if (!IsHex32(out.epoch)) return Fail("invalid native epoch");
    out.nonce = std::string(packet.substr(38, 32));
    if (!IsHex32(out.nonce)) return Fail("invalid native nonce");
    out.columns = GetU16(packet, 70);
    out.rows = GetU16(packet, 72);
    if (!ValidGeometry(out.columns, out.rows)) return Fail("invalid native geometry");
    return out;
  }
  if (out.kind == 'D') {
    // Cannot wrap below zero, as shorter packets were refused above.
    size_t n = packet.size() - kNativeDataOffset;
    if (n == 0 || n > kNativeMaxData) return Fail("invalid native packet");
    if (!IsHex32(out.epoch)) return Fail("invalid native epoch");
    out.data = std::string(packet.substr(kNativeDataOffset));
    return out;
  }
  return Fail("invalid native packet");
}

}  // namespace tiderun::proto
