#include "host/stream/subscriber.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/stream/native.h"
#include "host/stream/stream.h"

namespace tiderun::stream {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Subscriber::Subscriber(std::string id, std::string device_id, std::string session_id,
                       model::Publisher publish, int columns_, int rows_)
    : columns(columns_),
      rows(rows_),
      id_(std::move(id)),
      device_id_(std::move(device_id)),
      session_id_(std::move(session_id)),
      publish_(std::move(publish)) {}

Subscriber::~Subscriber() = default;

bool Subscriber::TryEnqueue(ReplayEntry entry, bool wake) {
  {
    MutexLock lock(mu_);
    if (done_) return false;
    if (queue_.size() >= kQueueCapacity) {
      if (!setting_up_) return false;
      dropped_upto_ = std::max(dropped_upto_, queue_.front().sequence);
      queue_.pop_front();
    }
    queue_.push_back(std::move(entry));
    // A deferred wake-up must not leave a sleeping subscriber's queue to
    // fill: from an eighth of it on the subscriber is woken at once.
    wake = wake || queue_.size() >= kWakeThreshold;
  }
  if (wake) cv_.NotifyOne();
  return true;
}

void Subscriber::Wake() { cv_.NotifyOne(); }

void Subscriber::BeginSetup() {
  MutexLock lock(mu_);
  setting_up_ = true;
  dropped_upto_ = 0;
}

bool Subscriber::FinishSetup(uint64_t snapshot_sequence) {
  MutexLock lock(mu_);
  setting_up_ = false;
  // The viewer skips what the snapshot already shows; it need not travel.
  while (!queue_.empty() && queue_.front().sequence <= snapshot_sequence) queue_.pop_front();
  return dropped_upto_ <= snapshot_sequence;
}

void Subscriber::Close() {
  std::shared_ptr<NativeView> native;
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    queue_.clear();
    // The view stays recorded: a device whose native view ended must
    // subscribe again rather than recover through a snapshot.
    native = native_;
  }
  cv_.NotifyAll();
  if (native) native->Stop();
}

void Subscriber::HoldRawOutput(bool hold) {
  MutexLock lock(mu_);
  hold_raw_ = hold;
}

bool Subscriber::SetNativeView(std::shared_ptr<NativeView> view) {
  MutexLock lock(mu_);
  if (done_) return false;
  native_ = std::move(view);
  hold_raw_ = false;
  return true;
}

std::shared_ptr<NativeView> Subscriber::native_view() const {
  MutexLock lock(mu_);
  return native_;
}

bool Subscriber::served_natively() const {
  MutexLock lock(mu_);
  return hold_raw_ || native_ != nullptr;
}

bool Subscriber::closed() const {
  MutexLock lock(mu_);
  return done_;
}

void Subscriber::Start(std::shared_ptr<StreamSession> stream) {
  // The thread keeps the subscriber (and through it the stream) alive until
  // it ends; it is never joined, because Close must not wait for a publisher.
  // Nor can the subscriber own it: the thread often holds the last reference,
  // so the subscriber would be destroyed on it and join itself.
  std::thread([self = shared_from_this(), stream = std::move(stream)]() mutable {
    self->Run(std::move(stream));
  }).detach();
}

void Subscriber::Run(std::shared_ptr<StreamSession> stream) {
  for (;;) {
    ReplayEntry entry;
    {
      MutexLock lock(mu_);
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_ || !queue_.empty(); });
      if (done_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    model::Event event;
    event.type = "terminal.output";
    event.device_id = device_id_;
    event.session_id = session_id_;
    event.subscription_id = id_;
    event.sequence = entry.sequence;
    event.data = *entry.data;
    event.created_at_ms = NowMs();
    if (auto published = publish_(event); !published) {
      bool none_left = stream->RemoveSubscriber(id_, /*retire_if_last=*/true);
      Close();
      if (none_left) stream->Fail(Error(kStreamEnded));
      return;
    }
  }
}

}  // namespace tiderun::stream
