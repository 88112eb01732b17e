// Framing of a control-mode client's output: bytes in, one event per line out.
//
// tmux frames its replies with guard lines "%begin <time> <number> <flags>"
// and "%end"/"%error" with the same three fields; flags 1 mark a command this
// client sent, 0 one tmux ran for someone else (hooks). Reply text is not
// escaped, so a pane line that reads like a guard can appear inside a reply:
// a block only closes on a line with exactly the four fields of its own
// "%begin". Blocks with flags 0 are skipped whole. Everything outside a block
// is classified: pane output ("%output", decoded), "%session-changed",
// "%exit", a stray closing guard (the reply to the attach), anything else.
//
// Two pieces, both pure (no I/O, no threads, no locks):
//  - ControlLines cuts bytes into lines (without "\n" and a "\r" before it)
//    and refuses a line longer than kMaxControlLine. Its owner is the one
//    thread that reads the client (host/stream's reader).
//  - ReplyFramer turns one line into one ControlEvent. Whether a reply block
//    is tracked depends on whether a batch of commands is waiting for
//    replies, which the caller passes in for each line: a "%begin" with
//    flags 1 opens a block only then. It keeps the state of the block it is
//    in; the stream holds it under its own lock, beside the waiting batch.
//    ClassifyControlLine, the stateless half, needs no lock: the stream runs
//    it (and the %output decoding in it) before taking its lock.
//
// ControlFramer strings the two together for callers without a stream (the
// fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tiderun::tmux {

inline constexpr size_t kMaxControlLine = 1048576;  // the "\n" included

// Cuts a byte stream into control lines. Not thread-safe.
class ControlLines {
 public:
  // Calls `on_line(std::string_view)` for every complete line in `bytes`
  // and keeps the unfinished rest for the next call. False when a line
  // reaches kMaxControlLine: the lines before it have been handed out, and
  // the stream of lines cannot go on.
  template <typename OnLine>
  bool Feed(std::string_view bytes, OnLine&& on_line) {
    auto handle = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
    };
    while (!bytes.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      if (nl == nullptr) break;
      size_t len = static_cast<size_t>(nl - bytes.data());
      if (partial_.size() + len + 1 > kMaxControlLine) return false;
      if (partial_.empty()) {
        handle(bytes.substr(0, len));
      } else {
        partial_.append(bytes.substr(0, len));
        handle(partial_);
        partial_.clear();
      }
      bytes.remove_prefix(len + 1);
    }
    partial_.append(bytes);
    return partial_.size() < kMaxControlLine;
  }

  // At the end of the input: hands out the unfinished last line, if any.
  template <typename OnLine>
  void Finish(OnLine&& on_line) {
    if (partial_.empty()) return;
    std::string_view line = partial_;
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    partial_.clear();
  }

 private:
  std::string partial_;
};

// One control line split up, before any block state is applied. The views
// point into the line.
struct ControlLine {
  std::string_view text;                 // the whole line
  std::vector<std::string_view> fields;  // up to five, split at spaces and tabs
  // The line is "%output ..." (even when malformed); then either `output`
  // or `output_error` is set.
  bool is_output = false;
  std::string pane;
  std::string output;
  std::optional<Error> output_error;
};

// Splits the line into fields and decodes it when it is pane output. Pure.
ControlLine ClassifyControlLine(std::string_view line);

struct ControlEvent {
  enum class Kind {
    kSkipped,         // a line of a block tmux ran for someone else, its guards included
    kReplyText,       // a line of the open reply block: `line`, byte for byte
    kReplyEnd,        // the open reply block's own closing guard; `failed` for %error
    kOutput,          // pane output: `pane`, `data`
    kBadOutput,       // a malformed %output line: `error`
    kSessionChanged,  // "%session-changed"
    kForeignBegin,    // "%begin" with flags 0: the block is skipped until its %end
    kReplyBegin,      // "%begin" of a reply while a batch waits: the block is open
    kBatchEnd,        // a closing guard with the number of the open block while a
                      // batch waits but no block is open (number 0); `failed` for %error
    kStrayEnd,        // any other closing guard with a number (the attach's reply)
    kExit,            // "%exit"
    kOther,           // anything else: other notifications, guards without a number
  };
  Kind kind = Kind::kOther;
  std::string_view line;  // the line (without its line ending)
  bool failed = false;
  uint64_t number = 0;    // the guard's command number (guards only)
  std::string pane;
  std::string data;
  std::optional<Error> error;
};

// The reply-block state of one control client. Not thread-safe: the caller
// guards it (host/stream holds it under the stream's lock).
class ReplyFramer {
 public:
  // The event for one classified line. `batch_waiting`: commands have been
  // sent and their replies are awaited; only then does a "%begin" with
  // flags 1 open a reply block. The output fields of `line` are moved into
  // the event.
  ControlEvent Frame(ControlLine& line, bool batch_waiting);
  // Leaves the open reply block, if any: its batch is gone (it failed) or a
  // new one starts.
  void ForgetBlock() { block_id_ = 0; }
  bool in_block() const { return block_id_ != 0; }

 private:
  uint64_t ignored_id_ = 0;  // the foreign block being skipped, 0 for none
  uint64_t block_id_ = 0;    // the open reply block, 0 for none
  std::string block_time_;
};

// Both pieces for a caller that owns the whole client (the fuzz target).
class ControlFramer {
 public:
  // Hands `on_event(ControlEvent&)` the event of every complete line;
  // `batch_waiting()` is asked before each line. False as ControlLines::Feed.
  template <typename BatchWaiting, typename OnEvent>
  bool Feed(std::string_view bytes, BatchWaiting&& batch_waiting, OnEvent&& on_event) {
    return lines_.Feed(bytes, [&](std::string_view text) {
      ControlLine line = ClassifyControlLine(text);
      ControlEvent event = replies_.Frame(line, batch_waiting());
      on_event(event);
    });
  }
  template <typename BatchWaiting, typename OnEvent>
  void Finish(BatchWaiting&& batch_waiting, OnEvent&& on_event) {
    lines_.Finish([&](std::string_view text) {
      ControlLine line = ClassifyControlLine(text);
      ControlEvent event = replies_.Frame(line, batch_waiting());
      on_event(event);
    });
  }
  ReplyFramer& replies() { return replies_; }

 private:
  ControlLines lines_;
  ReplyFramer replies_;
};

}  // namespace tiderun::tmux
