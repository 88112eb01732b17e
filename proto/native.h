// Packets of the native terminal transport ("tmux-native-v1").
//
// A natively served viewer receives the raw output of a read-only tmux client
// attached on a pseudo-terminal, as binary packets carried in the `Data` of
// "terminal.output" events (the event's sequence numbers the packets of one
// view from 1). Two kinds, all integers big-endian:
//
//   start (74 bytes): 0x00 "LFN1" "S" epoch[32] nonce[32] columns:u16 rows:u16
//   data  (38 + n):   0x00 "LFN1" "D" epoch[32] bytes[n], 1 <= n <= 32768
//
// The epoch is the subscription identifier and the nonce the one the viewer
// sent with its subscribe request, both as 32 ASCII hexadecimal characters.
// The start packet is the subscribe result's snapshot; a viewer resets its
// terminal emulator to the given size and then writes every data packet's
// bytes to it in order.
//
// Shared by the daemon (which builds packets) and the clients (which parse
// them). No state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::proto {

inline constexpr size_t kNativeHeaderSize = 6;  // 0x00 "LFN1" kind
inline constexpr size_t kNativeStartSize = 74;
inline constexpr size_t kNativeDataOffset = 38;
inline constexpr size_t kNativeMaxData = 32768;

// The start packet. Errors: "invalid native nonce" (not 32 hexadecimal
// characters), "invalid native geometry" (outside 20..400 columns or 5..300
// rows), "invalid native epoch".
[[nodiscard]] Result<std::string> NativeStart(std::string_view epoch, std::string_view nonce,
                                              int columns, int rows);

// A data packet carrying `data` (not checked for length here; the reader
// never hands over more than kNativeMaxData bytes). Error: "invalid native
// epoch".
[[nodiscard]] Result<std::string> NativeData(std::string_view epoch, std::string_view data);

// One packet taken apart, for clients.
struct NativePacket {
  char kind = 0;      // 'S' or 'D'
  std::string epoch;  // 32 hexadecimal characters
  std::string nonce;  // start packets only
  int columns = 0;    // start packets only
  int rows = 0;       // start packets only
  std::string data;   // data packets only
};

// Errors: "invalid native packet" (wrong magic, kind or length, a data packet
// without data or with more than kNativeMaxData bytes), "invalid native
// epoch", "invalid native nonce", "invalid native geometry".
[[nodiscard]] Result<NativePacket> ParseNativePacket(std::string_view packet);

}  // namespace tiderun::proto
