// One viewer of a stream: its queue of output and the thread that delivers it.
//
// The manager (manager.h) makes a Subscriber for every subscription and
// registers it in exactly one stream (stream.h). The stream's reader offers
// each numbered output chunk to the queue of every subscriber (TryEnqueue),
// never waiting: the queue holds kQueueCapacity entries, and a subscriber
// whose queue is full is dropped by the stream on the spot, so one slow
// viewer never delays the others or the reading of tmux. A native view
// (native.h) fills the queue of the subscriber it serves with its own
// packets instead.
//
// Each subscriber has one delivery thread (Start) that turns entries into
// "terminal.output" events for its publisher. When the publisher fails, the
// thread takes the subscriber out of its stream, closes it and, when it was
// the last one, ends the stream. The thread is detached: it keeps the
// subscriber (and through it the stream) alive until it ends, and Close must
// never wait for a publisher that is stuck.
//
// Locks: mu_ guards the queue and the state below it; it is taken alone,
// never while a publisher runs. `columns` and `rows` belong to the owning
// stream's lock instead. Nothing here blocks but the delivery thread, which
// waits for entries and runs the publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "host/model/event.h"

namespace tiderun::stream {

inline constexpr size_t kQueueCapacity = 128;
// Queued entries that wake a subscriber even while wake-ups are deferred.
inline constexpr size_t kWakeThreshold = kQueueCapacity / 8;

class StreamSession;
class NativeView;

// One numbered output chunk on its way to a subscriber. The bytes are shared
// by every subscriber of the chunk.
struct ReplayEntry {
  uint64_t sequence = 0;
  std::shared_ptr<const std::string> data;
};

// One viewer of a stream. Made by the manager; registered in exactly one
// stream. Close() is final and may be called from any thread, any number of
// times; it never waits for the delivery thread, which ends by itself once
// its publisher returns.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(std::string id, std::string device_id, std::string session_id,
             model::Publisher publish, int columns, int rows);
  ~Subscriber();

  const std::string& id() const { return id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& session_id() const { return session_id_; }
  const model::Publisher& publisher() const { return publish_; }

  // Offers an entry without waiting; false when the queue is full (or the
  // subscriber is closed). While the subscription is being set up a full
  // queue drops its oldest entry instead: what is published before the
  // snapshot is taken is older than the snapshot. With `wake` false the
  // delivery thread is left asleep until Wake, unless the queue is filling
  // up: the reader wakes each subscriber once for all the output of one read
  // instead of once per chunk.
  bool TryEnqueue(ReplayEntry entry, bool wake = true);
  // Wakes the delivery thread for entries offered without waking it.
  void Wake();
  // Marks the set-up of a plain subscription, until FinishSetup with the
  // snapshot's sequence; false when an entry above it was dropped.
  void BeginSetup();
  bool FinishSetup(uint64_t snapshot_sequence);
  // Starts the delivery thread for `stream` (the stream it is registered in).
  void Start(std::shared_ptr<StreamSession> stream);
  // Final; also stops the subscriber's native view.
  void Close();
  bool closed() const;

  // Native transport. While a native view is being set up the stream's own
  // output is held back from the subscriber (everything published meanwhile
  // is older than the snapshot it gets should the view not start); once the
  // view runs, the subscriber's queue carries the view's packets instead.
  void HoldRawOutput(bool hold);
  // Makes `view` the subscriber's; false (nothing changes) when it is closed.
  bool SetNativeView(std::shared_ptr<NativeView> view);
  std::shared_ptr<NativeView> native_view() const;
  // True while the stream's output is not for this subscriber.
  bool served_natively() const;

  // The size the viewer asked for. Guarded by the owning stream's mu_.
  int columns = 0;
  int rows = 0;

 private:
  void Run(std::shared_ptr<StreamSession> stream);

  // Constant after construction.
  const std::string id_;
  const std::string device_id_;
  const std::string session_id_;
  const model::Publisher publish_;

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<ReplayEntry> queue_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  bool hold_raw_ GUARDED_BY(mu_) = false;
  bool setting_up_ GUARDED_BY(mu_) = false;
  // The newest entry dropped while setting up.
  uint64_t dropped_upto_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<NativeView> native_ GUARDED_BY(mu_);
};

}  // namespace tiderun::stream
