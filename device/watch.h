// Watcher: one session's screen on a device, kept right.
//
// Subscribing gives a snapshot and the sequence number it already contains;
// after it, every "terminal.output" chunk of the subscription numbered above
// the last one applied is opened and written to the display, in order. A
// chunk that skips a number (a hole) or a "terminal.gap" event (the host cut
// the subscription off for falling behind) makes the watcher subscribe again,
// replacing the old subscription, and redraw from the new snapshot. Chunks of
// a replaced subscription and chunks already applied are skipped. A chunk
// that fails to open ends the watch: nothing unchecked reaches the display.
//
// Native watching (UseNative): each subscription asks for the native
// transport with a fresh nonce. When the host serves it, the subscription's
// snapshot is a start packet, checked against the subscription (magic, kind,
// epoch, nonce, size); the display is reset to its size and then receives
// the bytes of every data packet, each checked for its kind and epoch. A
// bad packet or a packet of another epoch is treated like a hole: the
// watcher subscribes again. When the host answers with the plain transport
// (the pane shows no full-screen program, or the host does not offer native
// views), or refuses the native request, or sends a start packet that does
// not check out, the watcher shows the plain stream and fallback() says why;
// after a refusal or a bad start packet it asks only for the plain transport.
//
// Used by one thread, with the DeviceClient it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/client.h"

namespace tiderun::device {

// Where the watched screen goes: the local terminal, or an emulator in tests.
class Display {
 public:
  virtual ~Display() = default;
  // A new snapshot of this size follows; what was shown is void.
  virtual void Reset(int columns, int rows) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // A native view of this size starts: what follows is the output of a
  // terminal of exactly this size. Displays that can ask for their size do.
  virtual void ResetNative(int columns, int rows) { Reset(columns, rows); }
};

inline constexpr char kNativeTransport[] = "tmux-native-v1";

class Watcher {
 public:
  Watcher(DeviceClient& client, std::string session_id, Display& display)
      : client_(client), session_id_(std::move(session_id)), display_(display) {}

  // Asks for the native transport from the next subscription on.
  void UseNative(bool on) { want_native_ = on; }

  // Subscribes at this size and draws the snapshot.
  [[nodiscard]] Status Start(int columns, int rows);
  // Waits up to `timeout` for one message and handles it. Output and gaps of
  // this watch are consumed (null is returned, as on a time-out); any other
  // message is returned for the caller (events, answers to posted requests).
  [[nodiscard]] Result<Json> Step(std::chrono::milliseconds timeout);
  // Subscribes again at a new size, replacing the subscription, and redraws.
  [[nodiscard]] Status Resize(int columns, int rows);
  // The size later subscriptions ask for, without subscribing now (a
  // controller resizes the window under its lease).
  void SetSize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
  }
  // Subscribes again at the same size and redraws.
  [[nodiscard]] Status Redraw();
  // Ends the subscription.
  [[nodiscard]] Status Stop();

  const Subscription& subscription() const { return sub_; }
  uint64_t applied() const { return applied_; }
  int redraws() const { return redraws_; }  // resubscriptions after holes and gaps
  int holes() const { return holes_; }
  int gaps() const { return gaps_; }
  // Native watching: whether the current subscription is native, the
  // packets refused (bad, or of another epoch), and why the host's plain
  // transport is shown instead (empty while it never was).
  bool native() const { return sub_.transport == kNativeTransport; }
  int bad_packets() const { return bad_packets_; }
  const std::string& fallback() const { return fallback_; }

 private:
  Status Subscribe(int columns, int rows);
  void FallBack(std::string why);
  // Handles one opened packet of a native subscription.
  [[nodiscard]] Status ApplyNative(std::string_view packet);

  DeviceClient& client_;
  const std::string session_id_;
  Display& display_;
  Subscription sub_;
  int columns_ = 0, rows_ = 0;  // the size asked for
  uint64_t applied_ = 0;
  int redraws_ = 0, holes_ = 0, gaps_ = 0, bad_packets_ = 0;
  bool want_native_ = false;
  std::string fallback_;
};

}  // namespace tiderun::device
