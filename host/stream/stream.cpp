/*
 * Reads one tmux control-mode client on its own thread, numbers the pane output and fans it out to
 * subscriber queues, while other threads send command batches through the same client. Bytes go
 * from ReadLoop to HandleLine, which either collects reply text into the active batch or passes
 * output on to PublishOutput. A batch is placed in active_ before its line is written, and whoever
 * takes it out again under mu_ hands its result to the waiting caller through Finish. The flags
 * ready_, closed_ and ended_ are set under mu_ and not cleared again: commands wait for ready_,
 * Fail sets closed_, and the reader sets ended_ after reaping the client.
 */
#include "host/stream/stream.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "host/stream/native.h"
#include "host/tmux/client.h"
#include "host/tmux/control.h"
#include "host/tmux/gate.h"
#include "proto/state_root.h"

namespace tiderun::stream {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Compared before an append, so stderr_ can end a little above it: 65535 bytes held plus a full
// read of 4096 makes 69631.
constexpr size_t kMaxStderr = 64 * 1024;

// Wall-clock time, because the value goes into events; steady_clock, used for the waits, has no
// defined epoch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits on `cv` until `done` holds (true) or the context ends (false). The
// context's end is noticed within a few milliseconds. `done` runs with the
// lock held, which the analysis cannot follow through the MutexLock.
template <typename Pred>
bool WaitOrDone(const Context& ctx, MutexLock& lock, CondVar& cv, Pred done)
    NO_THREAD_SAFETY_ANALYSIS {
  auto deadline = ctx.Deadline();
  // The predicate is tested before the context, so a result that arrives just as the context ends
  // still counts as success.
  while (!done()) {
    if (ctx.Done()) return false;
    // Nothing here makes the context signal `cv`, so the sleep is cut into slices of at most 10 ms
    // and the context is asked again after each.
    auto until = Clock::now() + 10ms;
    // With 3 ms left until the deadline this sleeps 3 ms, not 10.
    if (deadline && *deadline < until) until = *deadline;
    cv.WaitUntil(lock, until);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// StreamSession

struct StreamSession::ActiveCommand {
  // Guarded by the stream's mu_ while the batch is active.
  uint64_t boundary = 0;
  std::string tail;  // tail_ at the boundary
  // Set at the first reply block; from then on new output or a foreign block spoils the batch.
  bool boundary_set = false;
  // Reply blocks still expected, one for each command.
  int remaining = 0;
  // An interleaving error is only noted here; the batch still runs to its last block, so the
  // framing of later replies stays in step.
  std::optional<Error> checkpoint_err;
  std::string output;
  int total = 0;
  size_t block_start = 0;  // where the current reply block's text begins in `output`
  bool refused = false;    // a reply block ended with %error
  // Zero-based position of the refused command, which equals the number of commands completed
  // before it.
  size_t refused_index = 0;
  std::string refusal;

  // The single result, handed over by Finish.
  std::once_flag once;
  // Guards the handover only. The waiter sleeps on this pair instead of the stream's mu_ and cv_,
  // so Finish wakes just the caller of this batch.
  Mutex mu;
  CondVar cv;
  std::optional<Result<BatchResult>> result GUARDED_BY(mu);
};

StreamSession::StreamSession(std::weak_ptr<Registry> registry, std::string name)
    : registry_(std::move(registry)), name_(std::move(name)) {}

// The reader thread owns a reference to the stream, so with a reader this runs only after ReadLoop
// has returned, possibly on the reader thread itself.
StreamSession::~StreamSession() {
  // The reader ends both before it lets go of the stream; a stream that never
  // had one must not hold the gate either.
  client_.ReleaseGate();
  MutexLock lock(reader_mu_);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // The reader let go of the last reference: it cannot join itself, and
      // it returns right after this.
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

Result<std::shared_ptr<StreamSession>> StreamSession::Start(std::weak_ptr<Registry> registry,
                                                           const std::string& binary,
                                                           const std::string& socket,
                                                           const std::string& name) {
  std::shared_ptr<StreamSession> stream(new StreamSession(std::move(registry), name));
  if (auto started = stream->client_.Start(binary, socket, name); !started) {
    return tiderun::Fail(started.error());
  }
  // Held until reader_ is assigned: a reader that fails at once looks at reader_ in Fail to learn
  // which thread it is on, and has to wait for the assignment.
  MutexLock lock(stream->reader_mu_);
  // The captured shared_ptr keeps the stream alive until ReadLoop returns, even when the registry
  // and all viewers have dropped it.
  stream->reader_ = std::thread([self = stream] { self->ReadLoop(); });
  return stream;
}

std::shared_ptr<StreamSession> StreamSession::ForTesting(const std::string& name, int command_fd) {
  std::shared_ptr<StreamSession> stream(new StreamSession({}, name));
  stream->client_.StartForTesting(command_fd);
  MutexLock lock(stream->mu_);
  // With no reader to set this later, Fail and WaitEnded would otherwise wait forever.
  stream->ended_ = true;
  return stream;
}

void StreamSession::ReadLoop() {
  const int out_fd = client_.stdout_fd();
  int err_fd = client_.stderr_fd();
  std::vector<char> buf(kReadBufferSize);
  tmux::ControlLines lines;
  Error cause("EOF");
  auto handle = [&](std::string_view line) { HandleLine(line); };
  for (;;) {
    // Rebuilt on each pass because err_fd turns to -1 once stderr has ended; poll is then given
    // the first entry alone.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int n = poll(fds, err_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      cause = ErrnoError(errno);
      break;
    }
    // Stderr is read before stdout, so when both are ready a last complaint from tmux is stored
    // before end of file on stdout makes Fail log it.
    if (err_fd >= 0 && fds[1].revents != 0) {
      char ebuf[4096];
      ssize_t got = read(err_fd, ebuf, sizeof ebuf);
      if (got > 0) {
        MutexLock lock(mu_);
        // Above the limit the bytes are still read but dropped, so tmux does not block on a full
        // stderr pipe.
        if (stderr_.size() < kMaxStderr) stderr_.append(ebuf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Stops polling stderr only; an ended descriptor would otherwise make poll return at once
        // again and again. Stdout alone decides when the loop ends.
        err_fd = -1;
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t got = read(out_fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cause = ErrnoError(errno);
      break;
    }
    if (got == 0) {
      // defer_wakeups_ is false here, so output handed out by this call wakes its subscribers
      // directly.
      lines.Finish(handle);
      break;
    }
    defer_wakeups_ = true;
    bool fits = lines.Feed(std::string_view(buf.data(), static_cast<size_t>(got)), handle);
    defer_wakeups_ = false;
    // Runs even when the feed overflowed, because lines handed out before the overflow may have
    // queued output without a wake-up.
    WakeSubscribers();
    if (!fits) {
      cause = Error("tmux control line exceeds size limit");
      break;
    }
  }
  // Does nothing if another thread has already failed the stream, in which case the end of file is
  // the result of that. ReapChild has to follow either way, since that thread waits for ended_.
  Fail(cause.Wrap("tmux control mode ended"));
  ReapChild();
}

// The order matters: ended_ comes last, so a thread released from Fail or WaitEnded finds the
// client reaped and the registry entry gone.
void StreamSession::ReapChild() {
  client_.Reap();
  // tmux has handled the leaving by now; the list is free for a fresh
  // stream again.
  Unlist();
  {
    MutexLock lock(mu_);
    ended_ = true;
  }
  cv_.NotifyAll();
}

// Works in two passes: the first updates the batch under mu_, the second acts on the event after
// the lock is released, because Finish, Fail, PublishOutput and MarkReady take locks of their own.
void StreamSession::HandleLine(std::string_view text) {
  using Kind = tmux::ControlEvent::Kind;
  // Splitting and decoding need no lock; the block state is the stream's.
  tmux::ControlLine line = tmux::ClassifyControlLine(text);
  tmux::ControlEvent event;
  std::shared_ptr<ActiveCommand> finished;
  std::optional<Error> finish_err;
  {
    MutexLock lock(mu_);
    // The reply cases below use active_ without a check, so they rely on the framer reporting
    // those kinds only when told that a batch is active.
    event = framer_.Frame(line, active_ != nullptr);
    switch (event.kind) {
      case Kind::kReplyText:
        // Reply text is not escaped by tmux: keep it byte for byte.
        active_->output.append(event.line);
        active_->output.push_back('\n');
        return;
      case Kind::kReplyEnd:
        active_->remaining--;
        if (event.failed) {
          active_->refused = true;
          // Counted after the decrement: if the second of three commands is refused, remaining is
          // 1 and the index is 3 - 1 - 1 = 1, so one command completed.
          active_->refused_index = static_cast<size_t>(active_->total - active_->remaining - 1);
          // Starts at this block's text, leaving out the replies of earlier commands. If those
          // took 20 bytes, block_start is 20.
          active_->refusal = active_->output.substr(active_->block_start);
        }
        // A refusal ends the batch early: tmux drops the rest of a command line after an error, so
        // no further blocks would come.
        if (active_->remaining <= 0 || event.failed) {
          finished = std::move(active_);
          active_.reset();
          if (event.failed) {
            finish_err = Error(kCommandFailed);
          } else {
            finish_err = finished->checkpoint_err;
          }
        }
        break;
      case Kind::kForeignBegin:
        // A foreign block before the first reply does no harm, since the moment the batch
        // describes has not begun.
        if (active_ && active_->boundary_set) {
          active_->checkpoint_err = Error("hook commands interleaved with snapshot command batch");
        }
        break;
      case Kind::kReplyBegin:
        active_->block_start = active_->output.size();
        if (!active_->boundary_set) {
          // Pins the replies to a place in the output. With last_seq_ at 7 the boundary is 7; if
          // chunk 8 is published before the second block begins, the comparison below finds 8 != 7
          // and marks the batch as interleaved.
          active_->boundary = last_seq_;
          active_->tail = tail_;
          active_->boundary_set = true;
        } else if (last_seq_ != active_->boundary) {
          active_->checkpoint_err = Error("pane output interleaved with snapshot command batch");
        }
        break;
      case Kind::kBatchEnd:
        finished = std::move(active_);
        active_.reset();
        if (event.failed) finish_err = Error(kCommandFailed);
        break;
      default:
        break;
    }
  }
  switch (event.kind) {
    case Kind::kReplyEnd:
    case Kind::kBatchEnd:
      // Empty after a reply that was not the last of its batch; there is nothing to hand over yet.
      if (finished) Finish(finished, std::move(finish_err));
      break;
    case Kind::kBadOutput:
      Fail(*event.error);
      break;
    case Kind::kOutput:
      PublishOutput(std::move(event.data));
      break;
    case Kind::kSessionChanged:
    // An end that belongs to no batch also counts as the answer to the attach, so either event
    // makes the stream ready.
    case Kind::kStrayEnd:
      MarkReady();
      break;
    default:
      break;
  }
}

void StreamSession::TrackTail(std::string_view data) {
  // Longer open sequences (a huge title or clipboard string) are given up:
  // a viewer then misses one sequence rather than the host keeping it.
  constexpr size_t kMaxTail = 4096;
  // Without an open sequence only the new chunk needs scanning, so the common case copies no more
  // than its unfinished end. A 10-byte chunk whose open part starts at 7 leaves 3 bytes.
  if (tail_.empty()) {
    size_t start = IncompleteTailStart(data);
    if (data.size() - start <= kMaxTail) tail_.assign(data.substr(start));
    return;
  }
  // The chunk may complete the open sequence or extend it, so both are scanned as one string and
  // the finished front is cut off.
  tail_.append(data);
  size_t start = IncompleteTailStart(tail_);
  if (tail_.size() - start > kMaxTail) {
    tail_.clear();
  } else {
    tail_.erase(0, start);
  }
}

void StreamSession::PublishOutput(std::string data) {
  // An empty chunk uses up no sequence number.
  if (data.empty()) return;
  uint64_t seq;
  auto shared = std::make_shared<const std::string>(std::move(data));
  // The targets are copied so that mu_ is not held while queues are filled, subscribers closed or
  // publishers called.
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    MutexLock lock(mu_);
    // The number and the tail change under one lock, so a batch that reads both at its boundary
    // gets a matching pair.
    seq = ++last_seq_;
    TrackTail(*shared);
    targets.reserve(subs_.size());
    for (const auto& [id, sub] : subs_) {
      if (!sub->served_natively()) targets.push_back(sub);
    }
  }
  for (const auto& sub : targets) {
    if (sub->TryEnqueue({seq, shared}, !defer_wakeups_)) {
      // Several chunks of one read may reach the same subscriber; the search keeps it in the list
      // once, so it is woken once.
      if (defer_wakeups_ && std::find(unwoken_.begin(), unwoken_.end(), sub) == unwoken_.end()) {
        unwoken_.push_back(sub);
      }
      continue;
    }
    if (sub->closed()) continue;  // left meanwhile; nothing to report
    Logf("[termdiag] output.gap session=%s device=%s sub=%s seq=%llu", name_.c_str(),
         ShortID(sub->device_id()).c_str(), ShortID(sub->id()).c_str(),
         static_cast<unsigned long long>(seq));
    // Retiring in the same locked step as the removal keeps a new viewer from joining between here
    // and the Fail below. Subscribers with a native view also count as left, so they keep the
    // stream open.
    bool none_left = RemoveSubscriber(sub->id(), /*retire_if_last=*/true);
    sub->Close();
    model::Event gap;
    gap.type = "terminal.gap";
    gap.device_id = sub->device_id();
    gap.session_id = sub->session_id();
    gap.subscription_id = sub->id();
    gap.sequence = seq;
    gap.created_at_ms = NowMs();
    (void)sub->publisher()(gap);
    if (none_left) Fail(Error(kStreamEnded));
  }
}

void StreamSession::WakeSubscribers() {
  for (const auto& sub : unwoken_) sub->Wake();
  unwoken_.clear();
}

void StreamSession::MarkReady() {
  {
    MutexLock lock(mu_);
    // Later session changes and stray ends come through here too; only the first one ends the
    // attach.
    if (ready_) return;
    ready_ = true;
  }
  EndAttach();
  cv_.NotifyAll();
}

void StreamSession::EndAttach() { client_.EndAttach(); }

// By now the batch is out of active_, so the reader no longer appends to its output while it is
// copied here.
void StreamSession::Finish(const std::shared_ptr<ActiveCommand>& batch, std::optional<Error> err) {
  std::call_once(batch->once, [&] {
    {
      MutexLock lock(batch->mu);
      if (err) {
        batch->result = Result<BatchResult>(std::unexpected(std::move(*err)));
      } else {
        batch->result = BatchResult{batch->output, batch->boundary, batch->tail};
      }
    }
    batch->cv.NotifyAll();
  });
}

// The first caller does the work; a later one returns at once, without waiting for the client to
// exit. Everything is taken out under mu_ in one step, then closed and finished without it.
void StreamSession::Fail(const Error& err) {
  std::map<std::string, std::shared_ptr<Subscriber>> subs;
  std::shared_ptr<ActiveCommand> batch;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subs_);
    batch = std::move(active_);
    active_.reset();
    framer_.ForgetBlock();
  }
  cv_.NotifyAll();
  // stderr_text takes mu_ itself, so it has to be called after the block above has released it.
  std::string tmux_said = stderr_text();
  Logf("[termdiag] stream.end session=%s err=%s%s%s", name_.c_str(), err.text().c_str(),
       tmux_said.empty() ? "" : " stderr=", tmux_said.empty() ? "" : QuoteText(tmux_said).c_str());
  if (batch) Finish(batch, err);
  for (auto& [id, sub] : subs) sub->Close();
  // tmux tells every control client that this one left: not while another
  // is attaching (ControlClient::Leave). The client is killed, not ended
  // through its input, which can crash tmux 3.3a.
  client_.Leave();

  // Wait for tmux to exit; the reader reaps it. On the reader's own thread
  // the reader does that right after this returns.
  bool on_reader;
  {
    MutexLock lock(reader_mu_);
    on_reader = reader_.joinable() && reader_.get_id() == std::this_thread::get_id();
  }
  if (!on_reader) {
    {
      MutexLock lock(mu_);
      // The reader takes reader_mu_ in its own call to Fail and sets ended_ after that. Joining
      // under reader_mu_ before ended_ is set could leave both threads waiting for each other.
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return ended_; });
    }
    {
      MutexLock lock(reader_mu_);
      if (reader_.joinable()) reader_.join();
    }
    // ReapChild has normally done this already; a second call finds no entry for this stream and
    // changes nothing.
    Unlist();
  }
}

void StreamSession::Unlist() {
  if (auto registry = registry_.lock()) {
    std::shared_ptr<StreamSession> self_ref;  // released after the lock
    MutexLock lock(registry->mu);
    auto it = registry->sessions.find(name_);
    // Compares the pointer as well as the name, because a fresh stream may already be listed under
    // the same name.
    if (it != registry->sessions.end() && it->second.get() == this) {
      self_ref = std::move(it->second);
      registry->sessions.erase(it);
    }
  }
}

Status StreamSession::WaitReady(const Context& ctx) {
  MutexLock lock(mu_);
  if (!WaitOrDone(ctx, lock, cv_, [&]() REQUIRES(mu_) { return ready_ || closed_; })) return tiderun::Fail(ctx.Err());
  return {};
}

void StreamSession::WaitEnded() {
  MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return ended_; });
}

Result<std::shared_ptr<StreamSession::ActiveCommand>> StreamSession::RunBatch(
    const Context& ctx, const std::vector<std::string>& commands, bool* written) {
  *written = false;
  if (commands.empty()) return tiderun::Fail("empty tmux command batch");
  // One batch at a time: active_ has room for one, and replies are matched to it by order alone.
  // The context is first looked at once this lock is held.
  MutexLock command_lock(command_mu_);
  auto batch = std::make_shared<ActiveCommand>();
  {
    MutexLock lock(mu_);
    if (!WaitOrDone(ctx, lock, cv_, [&]() REQUIRES(mu_) { return ready_ || closed_; })) return tiderun::Fail(ctx.Err());
    if (closed_) return tiderun::Fail(kStreamClosed);
    batch->remaining = static_cast<int>(commands.size());
    batch->total = batch->remaining;
    // Set before the line is written, as the reader may see the first reply before Write returns.
    // The framer is reset under the same lock, so no line is framed with the new batch and the old
    // block.
    active_ = batch;
    framer_.ForgetBlock();
  }
  std::string line;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) line += " ; ";
    line += commands[i];
  }
  line += "\n";
  int err = 0;
  if (!client_.Write(line, &err)) {
    // A line cut short has no line ending, so tmux runs none of it.
    Error failure = ErrnoError("write tmux control command", err);
    Fail(failure);
    return tiderun::Fail(failure);
  }
  *written = true;
  MutexLock lock(batch->mu);
  if (!WaitOrDone(ctx, lock, batch->cv, [&]() REQUIRES(batch->mu) { return batch->result.has_value(); })) {
    // Fail may finish this very batch, which locks batch->mu, so holding it here would deadlock.
    lock.Unlock();
    // The whole stream ends, since replies still on their way would otherwise be counted towards
    // the next batch.
    Fail(ctx.Err().Wrap("tmux command cancelled"));
    return tiderun::Fail(ctx.Err());
  }
  return batch;
}

Result<StreamSession::BatchResult> StreamSession::RunCommandBatch(
    const Context& ctx, const std::vector<std::string>& commands) {
  bool written = false;
  auto batch = RunBatch(ctx, commands, &written);
  if (!batch) return tiderun::Fail(batch.error());
  MutexLock lock((*batch)->mu);
  // Moves the result out, which works because each batch has one waiter. It may itself hold an
  // error, such as a refusal or interleaving.
  return std::move(*(*batch)->result);
}

Result<StreamSession::CommandsOutcome> StreamSession::RunCommandsUntilRefused(
    const Context& ctx, const std::vector<std::string>& commands, bool* written) {
  bool sent = false;
  auto batch = RunBatch(ctx, commands, &sent);
  if (written) *written = sent;
  if (!batch) return tiderun::Fail(batch.error());
  ActiveCommand& done = **batch;
  MutexLock lock(done.mu);
  CommandsOutcome outcome;
  // Set by the reader before it finished the batch.
  if (done.refused) {
    outcome.refused = true;
    outcome.completed = done.refused_index;
    outcome.refusal = done.refusal;
    return outcome;
  }
  // An interleaving error ends up here too, although tmux has then run all the commands; `written`
  // is true in that case.
  if (!*done.result) return tiderun::Fail(done.result->error());
  outcome.completed = commands.size();
  return outcome;
}

Result<Snapshot> StreamSession::CaptureCheckpoint(const Context& ctx) {
  // The "=" makes tmux match the session name exactly and not by prefix; for the name "work" the
  // target is "=work:".
  const std::string target = "=" + name_ + ":";
  auto batch = RunCommandBatch(ctx, CheckpointCaptureCommands(target));
  if (!batch) return tiderun::Fail(batch.error());
  auto decoded = DecodeCheckpointCapture(batch->output);
  if (!decoded) return tiderun::Fail(decoded.error());
  auto restored = RestoreGrid(decoded->checkpoint, decoded->grid);
  if (decoded->checkpoint.alternate && restored.restored) {
    // The capture shows the alternate screen alone; a second batch adds the
    // normal screen beneath it. When the program ended meanwhile or the
    // panes changed, this snapshot still serves until the program ends.
    auto nonce = RandomHex(8);
    if (!nonce) return tiderun::Fail(nonce.error());
    auto second = RunCommandBatch(ctx, AlternateCaptureCommands(target, *nonce));
    // A failure of the second batch itself fails the capture. Only a reply that cannot be used
    // falls back to the first snapshot.
    if (!second) return tiderun::Fail(second.error());
    auto alternate = DecodeAlternateCapture(second->output, *nonce);
    if (!alternate) {
      Logf("[termdiag] snapshot session=%s normal screen not captured: %s", name_.c_str(),
           alternate.error().text().c_str());
    } else if (auto full = RestoreAlternate(*alternate); alternate->checkpoint.alternate && full.restored) {
      // Batch, checkpoint and grid are replaced together, so that the payload, the boundary and
      // the tail added below describe the same moment.
      batch = std::move(second);
      decoded->checkpoint = alternate->checkpoint;
      restored = std::move(full);
    }
  }
  Logf(
      "[termdiag] snapshot session=%s seq=%llu bytes=%zu checkpoint=cursor-margins-v1 "
      "restored=%s grid=%dx%d",
      name_.c_str(), static_cast<unsigned long long>(batch->boundary), restored.payload.size(),
      restored.restored ? "true" : "false", decoded->checkpoint.width, decoded->checkpoint.height);
  // tmux is midway through the sequence these bytes begin; the output after
  // the boundary completes it on the viewer too.
  restored.payload += batch->tail;
  // The payload covers the output up to and including the boundary: with 41 here, a viewer
  // continues with chunk 42.
  return Snapshot{std::move(restored.payload), batch->boundary, decoded->checkpoint};
}

// ---------------------------------------------------------------------------
// Subscribers of the stream

StreamSession::AddOutcome StreamSession::AddSubscriber(const std::shared_ptr<Subscriber>& sub,
                                                       const std::string& replace,
                                                       std::shared_ptr<Subscriber>* replaced) {
  // PublishOutput picks its targets under the same lock, so a new subscriber is offered the chunks
  // numbered after this point and none before.
  MutexLock lock(mu_);
  if (closed_ || retired_) return AddOutcome::kClosed;
  if (!replace.empty()) {
    auto it = subs_.find(replace);
    if (it != subs_.end()) {
      // Checked before anything changes: a refused replacement leaves the old subscriber
      // registered and the new one out.
      if (it->second->device_id() != sub->device_id() ||
          it->second->session_id() != sub->session_id()) {
        return AddOutcome::kForeignReplacement;
      }
      *replaced = std::move(it->second);
      subs_.erase(it);
    }
  }
  subs_[sub->id()] = sub;
  return AddOutcome::kAdded;
}

bool StreamSession::RemoveSubscriber(const std::string& id, bool retire_if_last) {
  MutexLock lock(mu_);
  subs_.erase(id);
  // Depends on the map being empty, not on whether `id` was found, so an unknown id can retire a
  // stream that has no subscribers.
  if (subs_.empty() && retire_if_last) retired_ = true;
  return subs_.empty();
}

std::vector<std::shared_ptr<Subscriber>> StreamSession::TakeSubscribers(
    const std::function<bool(const Subscriber&)>& match, bool* any_left) {
  std::vector<std::shared_ptr<Subscriber>> taken;
  MutexLock lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    // `match` runs with mu_ held, so it must not call back into the stream.
    if (match(*it->second)) {
      taken.push_back(std::move(it->second));
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  if (any_left) *any_left = !subs_.empty();
  // Unlike RemoveSubscriber, a call that took nothing leaves an already empty stream open to new
  // viewers.
  if (!taken.empty() && subs_.empty()) retired_ = true;
  return taken;
}

bool StreamSession::ResizeSubscribers(const std::string& session_id, const std::string& device_id,
                                      int columns, int rows) {
  MutexLock lock(mu_);
  bool found = false;
  for (auto& [id, sub] : subs_) {
    if (sub->session_id() == session_id && sub->device_id() == device_id) {
      // Written under mu_, as SubscriberSizes reads both values under it and so gets a matching
      // pair.
      sub->columns = columns;
      sub->rows = rows;
      found = true;
    }
  }
  return found;
}

bool StreamSession::HoldsSubscription(const std::string& id, const std::string& device_id) const {
  MutexLock lock(mu_);
  auto it = subs_.find(id);
  return it != subs_.end() && it->second->device_id() == device_id;
}

StreamSession::NativeAttach StreamSession::AttachNativeView(
    const std::shared_ptr<Subscriber>& sub, const std::shared_ptr<NativeView>& view) {
  MutexLock lock(mu_);
  // Fail sets closed_ under this lock, so a view is either attached before the stream closes or
  // refused.
  if (closed_) return NativeAttach::kStreamClosed;
  if (!sub->SetNativeView(view)) return NativeAttach::kSubscriberClosed;
  native_views_[sub->id()] = view;
  return NativeAttach::kAttached;
}

void StreamSession::ForgetNativeView(const std::string& id, const NativeView* view) {
  std::shared_ptr<NativeView> released;  // dropped after the lock
  MutexLock lock(mu_);
  auto it = native_views_.find(id);
  // The pointer check keeps a late call for an old view from removing a newer one recorded under
  // the same id.
  if (it != native_views_.end() && it->second.get() == view) {
    released = std::move(it->second);
    native_views_.erase(it);
  }
}

size_t StreamSession::native_view_count() const {
  MutexLock lock(mu_);
  return native_views_.size();
}

bool StreamSession::DeviceHasNativeView(const std::string& device_id) const {
  MutexLock lock(mu_);
  // Asks the subscribers and not native_views_, where a view can remain after its subscriber has
  // left.
  for (const auto& [id, sub] : subs_) {
    if (sub->device_id() == device_id && sub->native_view() != nullptr) return true;
  }
  return false;
}

std::vector<std::pair<int, int>> StreamSession::SubscriberSizes() const {
  MutexLock lock(mu_);
  std::vector<std::pair<int, int>> sizes;
  for (const auto& [id, sub] : subs_) sizes.emplace_back(sub->columns, sub->rows);
  return sizes;
}

size_t StreamSession::SubscriberCount() const {
  MutexLock lock(mu_);
  return subs_.size();
}

bool StreamSession::closed() const {
  MutexLock lock(mu_);
  // A retired stream already reports closed, so callers look for a fresh one. RunBatch tests
  // closed_ alone and still accepts commands until Fail runs.
  return closed_ || retired_;
}

uint64_t StreamSession::last_sequence() const {
  MutexLock lock(mu_);
  return last_seq_;
}

std::string StreamSession::stderr_text() const {
  MutexLock lock(mu_);
  return stderr_;
}

}  // namespace tiderun::stream
