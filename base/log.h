// The process-wide logger: one line per event on standard error, each with a
// date-and-time prefix ("2026/12/14 04:35:02 "). Safe from any thread; a line
// is written with one write call so lines never interleave. Control
// characters in a line are escaped (EscapeLogText), so text from outside can
// never break a line or forge another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tiderun {

void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view line);

// Logs the line and ends the process with status 1, running no shutdown.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every logged line (prefix included, without the line feed) to `sink`
// instead of standard error; an empty function restores standard error. For
// tests.
void SetLogSink(std::function<void(std::string_view)> sink);

// `text` with control characters escaped: "\\n", "\\r", "\\t", and "\\xNN"
// for the other C0 controls, DEL and the bytes of a C1 control (U+0080 to
// U+009F). Everything else, UTF-8 included, stays as it is.
std::string EscapeLogText(std::string_view text);

// Cuts an identifier to its first 8 characters for diagnostic lines.
std::string ShortID(std::string_view id);

}  // namespace tiderun
