// Small text helpers shared by the daemon: printf-style formatting (g++ 12
// has no <format>), trimming and case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tiderun {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Strips ASCII white space from both ends.
std::string_view TrimSpace(std::string_view text);

bool EqualFold(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);

std::vector<std::string> SplitLines(std::string_view text);

// `text` in double quotes with escapes, so that an error message shows exactly
// what a tool printed, control characters and broken UTF-8 included:
// "tmux\tnext" -> "\"tmux\\tnext\"". Printable UTF-8 stays as it is.
std::string QuoteText(std::string_view text);

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace tiderun
