// Pane checkpoints: turning one consistent probe/capture/probe batch into a
// snapshot payload that reproduces the pane on a terminal emulator of the
// pane's size.
//
// The stream (stream.h) runs three commands as one batch through its own
// control-mode client: a pane-state probe, "capture-pane" of the screen with
// 2000 lines of history, and the same probe again. The batch is only good
// when no pane output and no foreign command block came between the replies
// (the stream checks that) and the two probe lines are byte-for-byte equal
// (checked here). The payload is the captured grid with bare line feeds made
// CR LF, followed by what the grid cannot carry: the cursor position and, on
// the alternate screen, the scroll margins and the origin, wrap, insert and
// cursor-visibility modes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tiderun::stream {

// The probe's format: 13 fields separated by "|".
inline constexpr char kPaneStateTag[] = "lumenfold-state-v1";
inline constexpr char kPaneStateFormat[] =
    "lumenfold-state-v1|#{pane_id}|#{pane_width}|#{pane_height}|#{cursor_x}|#{cursor_y}|"
    "#{scroll_region_upper}|#{scroll_region_lower}|#{alternate_on}|#{origin_flag}|#{wrap_flag}|"
    "#{insert_flag}|#{cursor_flag}";

struct PaneCheckpoint {
  std::string pane_id;  // "%3"
  int width = 0;
  int height = 0;
  int cursor_x = 0;  // zero-based; may equal width (parked past the last column)
  int cursor_y = 0;
  int scroll_top = 0;     // zero-based
  int scroll_bottom = 0;  // zero-based, inclusive
  bool alternate = false;
  bool origin = false;
  bool wrap = false;
  bool insert = false;
  bool cursor_visible = false;
};

// Parses one probe line. Errors: "invalid pane checkpoint header", "invalid
// checkpoint pane ID", "invalid checkpoint field N" (N: 0 for the width .. 10
// for the cursor flag), "invalid checkpoint mode", "checkpoint geometry is
// inconsistent".
[[nodiscard]] Result<PaneCheckpoint> ParseCheckpoint(std::string_view line);

// The commands of the batch for the tmux target: the probe, the capture of
// the screen with 2000 lines of history, the probe.
std::vector<std::string> CheckpointCaptureCommands(const std::string& target);

struct DecodedCapture {
  PaneCheckpoint checkpoint;
  std::string grid;  // normalised (NormalizeSnapshotPayload)
};

// Splits the batch's reply text (lines each ended by "\n") into the probes
// and the grid. Errors: "incomplete checkpoint response", "missing captured
// grid", "pane state changed while capturing snapshot", and ParseCheckpoint's.
[[nodiscard]] Result<DecodedCapture> DecodeCheckpointCapture(std::string_view output);

struct RestoredGrid {
  std::string payload;
  bool restored = false;  // false: the cursor was parked past the last column
};
RestoredGrid RestoreGrid(const PaneCheckpoint& checkpoint, std::string_view grid);

// The screen beneath a full-screen program. tmux keeps the normal screen
// aside while the alternate screen shows, so a capture of the alternate
// screen alone would leave a viewer with an empty normal screen (and no
// history) once the program ends. On the alternate screen the stream runs a
// second batch: the probe, a cut line, the history, the cut line, the normal
// screen, the cut line, the alternate screen, the probe. The cut line is
// kNormalScreenTag, "-", a random nonce (so no pane text can pass for it)
// and kNormalScreenFields; it also gives the history length and the cursor
// that leaving the alternate screen restores.
inline constexpr char kNormalScreenTag[] = "lumenfold-normal-v1";
inline constexpr char kNormalScreenFields[] =
    "|#{history_size}|#{alternate_saved_x}|#{alternate_saved_y}";

// The commands of that batch for the tmux target (probe first and last).
std::vector<std::string> AlternateCaptureCommands(const std::string& target, const std::string& nonce);

struct AlternateCapture {
  PaneCheckpoint checkpoint;
  std::string history;  // normalised; empty when tmux holds no history
  std::string normal;   // the normal screen, normalised
  std::string grid;     // the alternate screen, normalised
  int saved_x = 0;      // the normal screen's cursor, zero-based
  int saved_y = 0;
};

// Decodes that batch's reply. Errors: DecodeCheckpointCapture's, and
// "invalid normal screen capture" when the cut lines or their fields are not
// as the batch writes them.
[[nodiscard]] Result<AlternateCapture> DecodeAlternateCapture(std::string_view output,
                                                              std::string_view nonce);

// The payload for a pane on the alternate screen: the history and the normal
// screen with its cursor, then RestoreGrid's payload for the alternate screen
// (which begins by switching to it, so a viewer's terminal keeps the normal
// screen aside just as tmux does). Parked cursors give RestoreGrid's payload.
RestoredGrid RestoreAlternate(const AlternateCapture& capture);

// Drops one final "\n" (with a "\r" before it) and makes every bare "\n" a
// "\r\n".
std::string NormalizeSnapshotPayload(std::string_view data);

// Where the incomplete character or escape sequence at the end of a pane's
// output begins: data.size() when the output ends cleanly. tmux has parsed
// those bytes without showing anything for them yet, so a capture taken now
// lacks them while the output that follows completes them; a viewer that
// gets them after the snapshot is left in the same state as tmux. Covers
// UTF-8 characters cut short and escape sequences (CSI, OSC and the other
// strings, two- and three-byte escapes) still open at the end.
size_t IncompleteTailStart(std::string_view data);
std::string NormalizeSnapshotLineEndings(std::string_view data);

}  // namespace tiderun::stream
