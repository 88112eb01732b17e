// Typing into, scrolling and sizing managed sessions for phone viewers, and
// handing the window size back to the desktop terminal when they leave.
//
// Called by the session service's terminal operations and by the stream
// manager's viewer sizing. Every operation applies the managed-name rule and
// the "=" target forms of client.h first and runs its tmux commands one at a
// time through Client::Run; each blocks until its commands end.
//
// Shared state: only the input-mode cache of Scroll, one process-wide table
// (socket + "|" + session -> alternate screen, mouse reporting, expiry), guarded
// by one process-wide mutex that covers the table only; the probe command runs
// outside it. Entries answer for 1 second, are dropped when a scroll based on
// them fails, and expired ones are swept when the table outgrows 64 entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/tmux/client.h"

namespace tiderun::tmux {

// Limits of one send-keys command and of a scroll.
inline constexpr size_t kMaxInputChunk = 1024;
inline constexpr int kMaxScrollLines = 200;

// What one scroll did and cost, reported to the phone.
struct ScrollStats {
  std::string Mode;          // "mouse", "keys", "copy-mode"; "" when refused before probing
  int Lines = 0;             // line count used, 1..200
  int Calls = 0;             // tmux commands run, the probe included unless cached
  int64_t ProbeUS = 0;       // microseconds of the input-mode probe
  int64_t SendUS = 0;        // microseconds after the probe
  int64_t TotalUS = 0;       // microseconds of the whole scroll
  bool ProbeCached = false;  // the probe answer came from the cache
};
// {"mode","lines","calls","probeUs","sendUs","totalUs","probeCached"}
Json ToJson(const ScrollStats& stats);

// Sends raw bytes to the current pane as hexadecimal key codes ("send-keys
// -H"), at most 1,024 bytes per command, in order. The first failing command
// ends it; earlier chunks stay delivered. No bytes, no command.
[[nodiscard]] Status SendBytes(const Client& client, const Context& ctx, std::string_view name,
                               std::string_view bytes);

// Sends one named key ("enter", "tab", "escape", "backspace", "delete", "up",
// "down", "left", "right", "home", "end", "page_up", "page_down", "c-c", "c-d",
// "c-l", "c-z"; exact lower case) after taking the pane out of copy mode, so
// the key reaches the program. Unknown names: "unsupported terminal key",
// nothing sent.
[[nodiscard]] Status SendKey(const Client& client, const Context& ctx, std::string_view name,
                             std::string_view key);

// tmux's name for one of SendKey's named keys; nothing for an unknown name.
std::optional<std::string_view> KeyName(std::string_view key);

// Leaves copy mode if the pane is in it. Every failure is ignored.
void LeaveCopyMode(const Client& client, const Context& ctx, std::string_view name);

// Scrolls by `lines` (clamped to 1..200) in `direction` ("up" or "down") the
// way the pane's program expects: wheel events when it asked for the mouse,
// PageUp/PageDown on the alternate screen, tmux's copy mode at a plain prompt.
// Refusals ("invalid internal tmux session name", "invalid scroll direction")
// come with empty statistics. Wheel events go out whole: a command never ends
// inside one event, so 200 lines of wheel events take three commands and
// `Calls` counts them. Callers write `auto [stats, status] = Scroll(...)`;
// the statistics come back with the error too.
std::pair<ScrollStats, Status> Scroll(const Client& client, const Context& ctx,
                                      std::string_view name, std::string_view direction, int lines);

// Sizes the session's window by hand for a phone viewer (that window only, the
// global option is never touched). Columns 20..400 and rows 5..300, else
// "terminal size is outside supported bounds" before anything runs.
[[nodiscard]] Status ResizeWindow(const Client& client, const Context& ctx, std::string_view name,
                                  int columns, int rows);

struct DesktopSize {
  int Columns = 0;
  int Rows = 0;
  bool Found = false;
};
// The size the largest attached ordinary client of the session would give the
// window: its width (at least 20) and height less the status line (at least
// 5). Not found when no such client exists, the name is invalid or tmux fails.
DesktopSize DesktopWindowSize(const Client& client, const Context& ctx, std::string_view name);

// Hands the window's size back to tmux: it follows the largest attached
// client again, undoing ResizeWindow.
[[nodiscard]] Status UseDesktopClientSize(const Client& client, const Context& ctx,
                                          std::string_view name);

}  // namespace tiderun::tmux
