/*
 * Turns control-mode text back into the bytes a pane wrote. ParseOutputLine splits off the pane
 * and hands the rest to UnescapeOutput, which refuses a backslash that starts neither known
 * escape. UnescapeCommandOutput shares the octal step but lets such a backslash through. No state
 * is kept between calls.
 */
#include "host/tmux/control.h"

#include "base/strings.h"

namespace tiderun::tmux {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The byte of "\ooo" starting at data[i] (the backslash), when there is one.
bool OctalEscape(std::string_view data, size_t i, char& out) {
  // Callers pass i below data.size(), so the subtraction cannot wrap.
  if (data.size() - i < 4) return false;
  if (!IsOctal(data[i + 1]) || !IsOctal(data[i + 2]) || !IsOctal(data[i + 3])) return false;
  // For "\033" this is 0 * 64 + 3 * 8 + 3 = 27, the ESC byte.
  int value = (data[i + 1] - '0') * 64 + (data[i + 2] - '0') * 8 + (data[i + 3] - '0');
  out = static_cast<char>(value & 0xff);
  return true;
}

}  // namespace

Result<OutputLine> ParseOutputLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kPrefix = "%output ";
  if (line.size() < 8 || !line.starts_with(kPrefix)) return OutputLine{};
  std::string_view rest = line.substr(kPrefix.size());
  size_t space = rest.find(' ');
  // The first space ends the pane, so later spaces belong to the data; an empty pane or a missing
  // separator is malformed.
  if (space == std::string_view::npos || space == 0) return Fail(kMalformedOutputLine);
  auto data = UnescapeOutput(rest.substr(space + 1));
  if (!data) return Fail(data.error());
  return OutputLine{true, std::string(rest.substr(0, space)), std::move(*data)};
}

Result<std::string> UnescapeOutput(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    // Copy the run up to the next backslash in one go.
    size_t slash = data.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(data.substr(i));
      break;
    }
    out.append(data.substr(i, slash - i));
    i = slash;
    // Past this check data[i + 1] exists, so the test below can read it.
    if (i + 1 == data.size()) return Fail(kTrailingBackslash);
    char byte;
    if (data[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
    } else if (OctalEscape(data, i, byte)) {
      out.push_back(byte);
      i += 4;
    } else {
      return Fail(Sprintf("unsupported tmux escape at byte %zu", i));
    }
  }
  return out;
}

std::string UnescapeCommandOutput(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    char byte;
    if (data[i] != '\\') {
      out.push_back(data[i]);
      ++i;
    } else if (i + 1 < data.size() && data[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
    } else if (OctalEscape(data, i, byte)) {
      out.push_back(byte);
      i += 4;
    } else {
      // Only the backslash is consumed: in "\9" the 9 is copied by the next round.
      out.push_back('\\');
      ++i;
    }
  }
  return out;
}

}  // namespace tiderun::tmux
