// Parsers of tmux's control-mode text, used by the streaming subsystem's
// control-mode client (host/stream).
//
// tmux writes pane output as "%output %<pane> <data>" lines in which bytes
// below 0x20 and the backslash are escaped as "\ooo" (three octal digits);
// everything else, DEL and UTF-8 included, passes raw. Reply text between a
// command's "%begin" and "%end" guards is not escaped at all (capture-pane
// output arrives with raw ESC bytes and backslashes), so the streaming code
// keeps it verbatim; UnescapeCommandOutput is the lenient decoder for text
// that did go through the escape.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::tmux {

inline constexpr char kMalformedOutputLine[] = "malformed tmux %output line";
inline constexpr char kTrailingBackslash[] = "trailing backslash in tmux %output";

struct OutputLine {
  bool is_output = false;  // the line is an "%output" line (even when malformed)
  std::string pane;        // "%3"
  std::string data;        // the unescaped bytes
};

// Recognises one control line as pane output and decodes it. A line that is
// not "%output ..." gives is_output false and no error. A malformed output
// line fails ("malformed tmux %output line", or an UnescapeOutput error); the
// caller still knows it was output because nothing else fails.
[[nodiscard]] Result<OutputLine> ParseOutputLine(std::string_view line);

// Decodes "\\" and "\ooo". Errors: "trailing backslash in tmux %output",
// "unsupported tmux escape at byte N" (N: zero-based offset of the backslash).
[[nodiscard]] Result<std::string> UnescapeOutput(std::string_view data);

// The same two escapes, but a backslash that starts neither is copied as it
// is. Never fails.
std::string UnescapeCommandOutput(std::string_view data);

}  // namespace tiderun::tmux
