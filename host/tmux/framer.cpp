/*
 * Sorts control-mode lines into events and tracks the block the client is in. ClassifyControlLine
 * splits a line and decodes pane output; ReplyFramer::Frame then weighs it against a foreign block
 * being skipped, next against an open reply block, and only after that by its own content. The
 * block state lives on between calls, so lines must arrive in stream order.
 */
#include "host/tmux/framer.h"

#include <charconv>

#include "host/tmux/control.h"

namespace tiderun::tmux {
namespace {

// Splits at runs of spaces and tabs.
std::vector<std::string_view> Fields(std::string_view line, size_t max_fields) {
  // The views point into `line` and live only as long as its text. A cap above four lets Frame
  // tell exactly four fields from more.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() < max_fields) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool ParseU64(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  // For an unsigned type from_chars takes no minus sign, and overflow shows in ec; the end check
  // rejects trailing text, as in "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsClosingGuard(std::string_view keyword) { return keyword == "%end" || keyword == "%error"; }

}  // namespace

ControlLine ClassifyControlLine(std::string_view text) {
  ControlLine line;
  line.text = text;
  line.fields = Fields(text, 5);
  auto output = ParseOutputLine(text);
  if (!output) {
    // Only an output line fails to parse.
    line.is_output = true;
    line.output_error = output.error();
  } else if (output->is_output) {
    line.is_output = true;
    line.pane = std::move(output->pane);
    line.output = std::move(output->data);
  }
  return line;
}

ControlEvent ReplyFramer::Frame(ControlLine& line, bool batch_waiting) {
  using Kind = ControlEvent::Kind;
  const std::vector<std::string_view>& fields = line.fields;
  ControlEvent event;
  event.line = line.text;
  // A block tmux ran for someone else: skip it whole.
  if (ignored_id_ != 0) {
    // Number and flags must both match, so output and other guards in between are skipped too.
    if (fields.size() >= 4 && IsClosingGuard(fields[0]) &&
        fields[2] == std::to_string(ignored_id_) && fields[3] == "0") {
      ignored_id_ = 0;
    }
    event.kind = Kind::kSkipped;
    return event;
  }
  // Inside one of our reply blocks: only the exact closing guard ends it.
  if (batch_waiting && block_id_ != 0) {
    // A pane line such as "%end 17 5 1 x" has five fields and stays reply text, even when time and
    // number fit.
    if (fields.size() == 4 && IsClosingGuard(fields[0]) && fields[1] == block_time_ &&
        fields[2] == std::to_string(block_id_) && fields[3] == "1") {
      block_id_ = 0;
      event.kind = Kind::kReplyEnd;
      event.failed = fields[0] == "%error";
    } else {
      // Reply text is not escaped by tmux: the caller keeps it byte for byte.
      event.kind = Kind::kReplyText;
    }
    return event;
  }

  if (line.is_output) {
    if (line.output_error) {
      event.kind = Kind::kBadOutput;
      event.error = std::move(line.output_error);
    } else {
      event.kind = Kind::kOutput;
      event.pane = std::move(line.pane);
      event.data = std::move(line.output);
    }
    return event;
  }

  if (fields.empty()) return event;
  const std::string_view keyword = fields[0];
  if (keyword == "%session-changed") {
    event.kind = Kind::kSessionChanged;
  } else if (keyword == "%begin") {
    uint64_t n = 0;
    if (fields.size() < 3 || !ParseU64(fields[2], n)) return event;
    event.number = n;
    if (fields.size() >= 4 && fields[3] == "0") {
      ignored_id_ = n;
      event.kind = Kind::kForeignBegin;
    } else if (batch_waiting) {
      block_id_ = n;
      // Copied, because the field views point into this line and the block closes on a later one.
      block_time_ = std::string(fields[1]);
      event.kind = Kind::kReplyBegin;
    }
  } else if (IsClosingGuard(keyword)) {
    uint64_t n = 0;
    if (fields.size() < 3 || !ParseU64(fields[2], n)) return event;
    event.number = n;
    event.failed = keyword == "%error";
    // With a batch waiting, an open block has already returned above, so block_id_ is 0 here and
    // only number 0 matches.
    if (batch_waiting && n == block_id_) {
      block_id_ = 0;
      event.kind = Kind::kBatchEnd;
    } else {
      event.kind = Kind::kStrayEnd;
    }
  } else if (keyword == "%exit") {
    event.kind = Kind::kExit;
  }
  return event;
}

}  // namespace tiderun::tmux
