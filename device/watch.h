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
};

class Watcher {
 public:
  Watcher(DeviceClient& client, std::string session_id, Display& display)
      : client_(client), session_id_(std::move(session_id)), display_(display) {}

  // Subscribes at this size and draws the snapshot.
  [[nodiscard]] Status Start(int columns, int rows);
  // Waits up to `timeout` for one message and handles it. Output and gaps of
  // this watch are consumed (null is returned, as on a time-out); any other
  // message is returned for the caller (events, answers to posted requests).
  [[nodiscard]] Result<Json> Step(std::chrono::milliseconds timeout);
  // Subscribes again at a new size, replacing the subscription, and redraws.
  [[nodiscard]] Status Resize(int columns, int rows);
  // Subscribes again at the same size and redraws.
  [[nodiscard]] Status Redraw();
  // Ends the subscription.
  [[nodiscard]] Status Stop();

  const Subscription& subscription() const { return sub_; }
  uint64_t applied() const { return applied_; }
  int redraws() const { return redraws_; }  // resubscriptions after holes and gaps
  int holes() const { return holes_; }
  int gaps() const { return gaps_; }

 private:
  Status Subscribe(int columns, int rows);

  DeviceClient& client_;
  const std::string session_id_;
  Display& display_;
  Subscription sub_;
  int columns_ = 0, rows_ = 0;  // the size asked for
  uint64_t applied_ = 0;
  int redraws_ = 0, holes_ = 0, gaps_ = 0;
};

}  // namespace tiderun::device
