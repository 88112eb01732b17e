// tmux control-mode lines: the %output classifier and both unescapers, and
// the whole input as a control client's output through the reply framer.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/tmux/control.h"
#include "host/tmux/framer.h"

namespace {

using tiderun::tmux::ControlEvent;
using tiderun::tmux::ControlFramer;

struct Seen {
  ControlEvent::Kind kind;
  std::string line;
  std::string data;
  bool failed;
};

// Frames `text` fed in pieces cut at `cuts` (ascending offsets). Whether a
// batch waits is taken from `waiting`, one bit per line, so that every
// feeding of the same text frames the same way.
std::vector<Seen> FrameAll(std::string_view text, const std::vector<size_t>& cuts,
                           uint64_t waiting, bool* fits) {
  ControlFramer framer;
  std::vector<Seen> seen;
  size_t line_no = 0;
  bool was_in_block = false;
  bool waits = false;
  auto batch_waiting = [&] {
    was_in_block = framer.replies().in_block();
    waits = ((waiting >> (line_no++ % 64)) & 1) != 0;
    return waits;
  };
  auto on_event = [&](ControlEvent& e) {
    if (e.line.find('\n') != std::string_view::npos) std::abort();
    if (e.line.size() >= tiderun::tmux::kMaxControlLine) std::abort();
    switch (e.kind) {
      case ControlEvent::Kind::kReplyText:
        // Only an open block while a batch waits takes reply text.
        if (!was_in_block || !waits || !framer.replies().in_block()) std::abort();
        break;
      case ControlEvent::Kind::kReplyEnd:
        if (!was_in_block || framer.replies().in_block()) std::abort();
        break;
      case ControlEvent::Kind::kReplyBegin:
      case ControlEvent::Kind::kBatchEnd:
        if (!waits) std::abort();
        break;
      case ControlEvent::Kind::kOutput:
        // Decoding never grows the text.
        if (e.data.size() > e.line.size()) std::abort();
        break;
      case ControlEvent::Kind::kBadOutput:
        if (!e.error) std::abort();
        break;
      default:
        break;
    }
    seen.push_back({e.kind, std::string(e.line), e.data, e.failed});
  };
  *fits = true;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!framer.Feed(text.substr(at, cut - at), batch_waiting, on_event)) {
      *fits = false;
      return seen;
    }
    at = cut;
  }
  if (!framer.Feed(text.substr(at), batch_waiting, on_event)) {
    *fits = false;
    return seen;
  }
  framer.Finish(batch_waiting, on_event);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = tiderun::fuzz::AsText(data, size);
  auto parsed = tiderun::tmux::ParseOutputLine(line);
  auto strict = tiderun::tmux::UnescapeOutput(line);
  std::string lenient = tiderun::tmux::UnescapeCommandOutput(line);
  // Unescaping never grows the text, and where the strict decoder succeeds
  // the lenient one agrees with it.
  if (lenient.size() > line.size()) std::abort();
  if (strict && *strict != lenient) std::abort();
  if (parsed && parsed->is_output && parsed->data.size() > line.size()) std::abort();

  // The framer: the first eight bytes choose which lines find a batch
  // waiting, the rest is the client's output. Fed at once or cut into
  // pieces, it frames the same.
  if (size < 8) return 0;
  uint64_t waiting = 0;
  for (size_t i = 0; i < 8; ++i) waiting = waiting << 8 | data[i];
  std::string_view text = line.substr(8);
  std::vector<size_t> cuts;
  size_t step = 1 + (waiting % 7);
  for (size_t at = step; at < text.size(); at += step) {
    cuts.push_back(at);
    step = 1 + (step * 5 + 3) % 11;
  }
  bool whole_fits, cut_fits;
  auto whole = FrameAll(text, {}, waiting, &whole_fits);
  auto pieces = FrameAll(text, cuts, waiting, &cut_fits);
  if (whole_fits != cut_fits || whole.size() != pieces.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].kind != pieces[i].kind || whole[i].line != pieces[i].line ||
        whole[i].data != pieces[i].data || whole[i].failed != pieces[i].failed) {
      std::abort();
    }
  }
  return 0;
}
