/*
 * Turns the text reply of a tmux capture batch into checked values and builds from them the
 * escape-sequence payload that repaints the pane. The command builders fix the order of the
 * replies, and the decoders depend on it: equal probe lines first and last, screen text between.
 * DecodeAlternateCapture calls DecodeCheckpointCapture first and then indexes the same text on the
 * strength of its checks. RestoreAlternate likewise wraps the payload of RestoreGrid and relies on
 * how it begins. IncompleteTailStart stands apart and looks at raw pane output.
 */
#include "host/stream/checkpoint.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tiderun::stream {
namespace {

// Empty fields are kept, so "a||b" gives three parts and empty text gives one; callers can
// therefore check the exact count. The parts point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitBars(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t bar = line.find('|');
    parts.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return parts;
}

// A signed decimal with an optional leading sign, the whole text.
bool ParseSigned(std::string_view text, int64_t& value) {
  // from_chars takes a "-" but no "+", so the plus is removed by hand. The second sign test stops
  // "+-5" from passing as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<PaneCheckpoint> ParseCheckpoint(std::string_view line) {
  auto parts = SplitBars(line);
  // Thirteen parts are the tag, the pane ID and eleven numbers. The count is tested first because
  // the later tests index into the parts.
  if (parts.size() != 13 || parts[0] != kPaneStateTag || parts[1].empty() ||
      parts[1][0] != '%') {
    return Fail("invalid pane checkpoint header");
  }
  {
    std::string_view digits = parts[1].substr(1);
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail("invalid checkpoint pane ID");
    }
  }
  int64_t values[11];
  for (int i = 0; i < 11; ++i) {
    // The upper bound makes the casts to int below lossless.
    if (!ParseSigned(parts[2 + i], values[i]) || values[i] < 0 || values[i] > INT32_MAX) {
      return Fail(Sprintf("invalid checkpoint field %d", i));
    }
  }
  for (int i = 6; i < 11; ++i) {
    if (values[i] != 0 && values[i] != 1) return Fail("invalid checkpoint mode");
  }
  PaneCheckpoint cp;
  cp.pane_id = std::string(parts[1]);
  cp.width = static_cast<int>(values[0]);
  cp.height = static_cast<int>(values[1]);
  cp.cursor_x = static_cast<int>(values[2]);
  cp.cursor_y = static_cast<int>(values[3]);
  cp.scroll_top = static_cast<int>(values[4]);
  cp.scroll_bottom = static_cast<int>(values[5]);
  cp.alternate = values[6] == 1;
  cp.origin = values[7] == 1;
  cp.wrap = values[8] == 1;
  cp.insert = values[9] == 1;
  cp.cursor_visible = values[10] == 1;
  // On an 80x24 pane cursor_x may be 80 but cursor_y at most 23, and the margins must lie within
  // rows 0 to 23.
  bool ok = cp.width > 0 && cp.height > 0 && cp.cursor_x <= cp.width && cp.cursor_y < cp.height &&
            cp.scroll_top <= cp.scroll_bottom && cp.scroll_bottom < cp.height;
  // RestoreGrid subtracts scroll_top from cursor_y in origin mode; a cursor above the margin would
  // give a row below 1.
  if (ok && cp.origin) ok = cp.scroll_top <= cp.cursor_y && cp.cursor_y <= cp.scroll_bottom;
  if (!ok) return Fail("checkpoint geometry is inconsistent");
  return cp;
}

Result<DecodedCapture> DecodeCheckpointCapture(std::string_view output) {
  if (output.empty() || output.back() != '\n') return Fail("incomplete checkpoint response");
  size_t first_end = output.find('\n');
  // The last line starts after the second-to-last "\n"; with one line, or
  // only the two probes, nothing lies between them.
  size_t before_last =
      output.size() >= 2 ? output.rfind('\n', output.size() - 2) : std::string_view::npos;
  // "P\nP\n" fails here since both searches find the same line end. "P\n\nP\n" passes with a grid
  // of one blank line.
  if (before_last == std::string_view::npos || before_last <= first_end) {
    return Fail("missing captured grid");
  }
  std::string_view first = output.substr(0, first_end);
  std::string_view last = output.substr(before_last + 1, output.size() - before_last - 2);
  if (first != last) return Fail("pane state changed while capturing snapshot");
  auto cp = ParseCheckpoint(first);
  if (!cp) return Fail(cp.error());
  std::string_view grid = output.substr(first_end + 1, before_last + 1 - (first_end + 1));
  return DecodedCapture{*cp, NormalizeSnapshotPayload(grid)};
}

RestoredGrid RestoreGrid(const PaneCheckpoint& cp, std::string_view grid) {
  // A cursor position sequence cannot place the cursor past the last column, so the grid goes back
  // as it came, without any mode or screen switch.
  if (cp.cursor_x == cp.width) return {std::string(grid), false};
  std::string out;
  out.reserve(grid.size() + 64);
  if (cp.alternate) {
    // Must stay the first bytes of the payload: RestoreAlternate cuts them off by length.
    out += "\x1b[?1049h";
    out += grid;
    // Setting the margins or the origin mode moves the cursor home, so both come before the cursor
    // position.
    out += Sprintf("\x1b[%d;%dr", cp.scroll_top + 1, cp.scroll_bottom + 1);
    out += cp.origin ? "\x1b[?6h" : "\x1b[?6l";
    // In origin mode rows count from the top margin: cursor_y 7 with scroll_top 5 gives row 3,
    // otherwise row 8.
    int row = cp.origin ? cp.cursor_y - cp.scroll_top + 1 : cp.cursor_y + 1;
    out += Sprintf("\x1b[%d;%dH", row, cp.cursor_x + 1);
    // These modes follow the grid because they would change how it lands: -J joins wrapped lines,
    // which need wrapping on to fold again.
    out += cp.wrap ? "\x1b[?7h" : "\x1b[?7l";
    out += cp.insert ? "\x1b[4h" : "\x1b[4l";
    out += cp.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  } else {
    out += grid;
    out += Sprintf("\x1b[%d;%dH", cp.cursor_y + 1, cp.cursor_x + 1);
  }
  return {std::move(out), true};
}

namespace {
std::string ProbeCommand(const std::string& target) {
  return "display-message -p -t " + target + " '" + std::string(kPaneStateFormat) + "'";
}
}  // namespace

std::vector<std::string> CheckpointCaptureCommands(const std::string& target) {
  const std::string probe = ProbeCommand(target);
  return {probe, "capture-pane -p -e -J -t " + target + " -S -2000", probe};
}

std::vector<std::string> AlternateCaptureCommands(const std::string& target, const std::string& nonce) {
  const std::string probe = ProbeCommand(target);
  // The cut line carries live values, so if the history size or saved cursor changes during the
  // batch, the later cut lines differ from the first and decoding fails.
  const std::string cut = "display-message -p -t " + target + " '" + std::string(kNormalScreenTag) + "-" +
                          nonce + kNormalScreenFields + "'";
  const std::string capture = "capture-pane -p -e -J -t " + target;
  // -q: when the program has ended meanwhile there is no normal screen put
  // aside, and the probes tell.
  return {probe, cut, capture + " -S -2000 -E -1", cut, capture + " -a -q", cut, capture, probe};
}

Result<AlternateCapture> DecodeAlternateCapture(std::string_view output, std::string_view nonce) {
  auto whole = DecodeCheckpointCapture(output);
  if (!whole) return Fail(whole.error());
  auto invalid = [] { return Fail("invalid normal screen capture"); };
  // Between the probes: lines each ended by "\n".
  size_t begin = output.find('\n') + 1;
  // The successful decode above guarantees at least three line ends, so neither search can miss.
  size_t end = output.rfind('\n', output.size() - 2) + 1;
  std::string_view middle = output.substr(begin, end - begin);
  std::string prefix = std::string(kNormalScreenTag) + "-" + std::string(nonce) + "|";
  if (!middle.starts_with(prefix)) return invalid();
  std::string_view cut = middle.substr(0, middle.find('\n') + 1);
  // The cut line, then three parts, the first two each closed by it.
  std::string_view parts[3];
  std::string_view rest = middle.substr(cut.size());
  for (int i = 0; i < 2; ++i) {
    // Where the cut line starts: the part before it keeps its line endings.
    size_t at = 0;
    // An empty part has the cut line at its very start with no "\n" before it, so that case is
    // tested apart and leaves the part empty.
    if (!rest.starts_with(cut)) {
      // Matching the "\n" too finds the cut line only at a line start. In "ab\nCUT\n" the match is
      // at 2, at becomes 3 and the part is "ab\n".
      at = rest.find("\n" + std::string(cut));
      if (at == std::string_view::npos) return invalid();
      ++at;
    }
    parts[i] = rest.substr(0, at);
    rest.remove_prefix(at + cut.size());
  }
  parts[2] = rest;
  if (parts[2].empty()) return invalid();
  // The prefix already ends in "|" and the final 1 drops the "\n", leaving history size, saved x
  // and saved y.
  auto fields = SplitBars(cut.substr(prefix.size(), cut.size() - prefix.size() - 1));
  int64_t values[3];
  if (fields.size() != 3) return invalid();
  for (int i = 0; i < 3; ++i) {
    if (!ParseSigned(fields[i], values[i]) || values[i] < 0 || values[i] > INT32_MAX) return invalid();
  }
  AlternateCapture capture;
  capture.checkpoint = whole->checkpoint;
  // With no history tmux's range falls back onto the screen itself.
  if (values[0] > 0) capture.history = NormalizeSnapshotPayload(parts[0]);
  capture.normal = NormalizeSnapshotPayload(parts[1]);
  capture.grid = NormalizeSnapshotPayload(parts[2]);
  capture.saved_x = static_cast<int>(values[1]);
  capture.saved_y = static_cast<int>(values[2]);
  return capture;
}

RestoredGrid RestoreAlternate(const AlternateCapture& capture) {
  RestoredGrid alternate = RestoreGrid(capture.checkpoint, capture.grid);
  // Past this point the payload is known to begin with the screen switch, which the substr at the
  // end needs.
  if (!alternate.restored || !capture.checkpoint.alternate) return alternate;
  std::string out;
  out.reserve(capture.history.size() + capture.normal.size() + alternate.payload.size() + 16);
  // Normalising took the last line end off the history, so it is put back here; without it the
  // first screen line would run on from the last history line.
  if (!capture.history.empty()) {
    out += capture.history;
    out += "\r\n";
  }
  out += capture.normal;
  // tmux keeps the saved cursor through a resize and brings it inside the
  // screen when the program ends.
  const PaneCheckpoint& cp = capture.checkpoint;
  // Sent before the switch, which saves this position for the return. A saved_y of 49 on a pane 24
  // high becomes row 24.
  out += Sprintf("\x1b[%d;%dH", std::min(capture.saved_y, cp.height - 1) + 1,
                 std::min(capture.saved_x, cp.width - 1) + 1);
  // Switching screens keeps the cursor where it is; the grid starts at home.
  constexpr std::string_view kSwitch = "\x1b[?1049h";
  out += kSwitch;
  out += "\x1b[H";
  out += std::string_view(alternate.payload).substr(kSwitch.size());
  return {std::move(out), true};
}

std::string NormalizeSnapshotPayload(std::string_view data) {
  // Only one line end goes, so trailing blank lines survive: "a\n\n" becomes "a\r\n". Left in, it
  // would scroll a full screen up by one row.
  if (!data.empty() && data.back() == '\n') {
    data.remove_suffix(1);
    if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  }
  return NormalizeSnapshotLineEndings(data);
}

std::string NormalizeSnapshotLineEndings(std::string_view data) {
  if (data.find('\n') == std::string_view::npos) return std::string(data);
  std::string out;
  out.reserve(data.size() + data.size() / 32);
  for (size_t i = 0; i < data.size(); ++i) {
    // Looks back in the input, so an existing "\r\n" is not doubled: "a\nb\r\n" becomes
    // "a\r\nb\r\n".
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

size_t IncompleteTailStart(std::string_view data) {
  constexpr char kEsc = '\x1b';
  constexpr char kCan = '\x18';  // CAN and SUB abort a sequence
  constexpr char kSub = '\x1a';
  constexpr std::string_view kStringEnds("\x07\x18\x1a", 3);  // BEL, CAN, SUB
  const size_t esc = data.rfind(kEsc);
  if (esc != std::string_view::npos) {
    // No later escape can have ended this one, so it decides alone.
    std::string_view seq = data.substr(esc + 1);
    auto aborted = [](char c) { return c == kCan || c == kSub; };
    bool open = false;
    if (seq.empty()) {
      open = true;
    } else if (seq[0] == '[') {
      // Open until a final byte, an abort or a non-ASCII byte: "\x1b[1;3" is still open,
      // "\x1b[1;31m" is not.
      open = true;
      for (char c : seq.substr(1)) {
        auto u = static_cast<unsigned char>(c);
        if (aborted(c) || (u >= 0x40 && u <= 0x7e) || u >= 0x80) {
          open = false;
          break;
        }
      }
    } else if (seq[0] == ']' || seq[0] == 'P' || seq[0] == 'X' || seq[0] == '^' || seq[0] == '_') {
      // A string runs until BEL or ST; the ST's own escape would be a later
      // one, so only BEL or an abort can close it here.
      open = seq.find_first_of(kStringEnds, 1) == std::string_view::npos;
    } else {
      // Intermediates, then a final byte.
      open = true;
      // "\x1b(" runs out of bytes and stays open, while the "B" of "\x1b(B" closes it.
      for (char c : seq) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u <= 0x2f) continue;
        open = false;
        break;
      }
    }
    // An open sequence wins over a cut character, which could only lie after the escape and so is
    // already in the tail.
    if (open) return esc;
  }
  return CutUtf8Start(data);
}

}  // namespace tiderun::stream
