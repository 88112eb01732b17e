/*
 * Turns an agent notice into the title and body shown to the user. The session name and the agent
 * text both pass through trimWhitespace, which decodes UTF-8 character by character; a blank name
 * then becomes the fallback, and the agent becomes one of two labels. Both are finally joined with
 * the fixed wording for the notice's kind.
 */
#include "kit/notification_copy.h"

#include <cctype>

namespace tiderun::kit {
namespace {

// The zero-width space U+200B lies just past the 0x2000 range and is kept as text.
bool isSpace(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200a) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 character starting at `i`; `len` gets its byte length.
// Broken sequences count as one non-space byte.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // Checked before the continuation bytes are read, so a character cut off at the end of the text
  // is never read past it.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xfffd;
  }
  // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3 and the mask 0x0f,
  // leaving 3; two shifts by 6 give 0x3000, the ideographic space.
  char32_t c = n == 1 ? b : b & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xc0) != 0x80) {
      len = 1;
      return 0xfffd;
    }
    c = (c << 6) | (cont & 0x3f);
  }
  len = n;
  return c;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. Blank input
// gives an empty view.
std::string_view trimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!isSpace(decodeAt(text, begin, len))) break;
    begin += len;
  }
  // Walk forward over the rest, remembering where the last non-space ends.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    size_t len = 0;
    bool space = isSpace(decodeAt(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

const std::string& NotificationCopy::fallbackSessionName() {
  static const std::string name = "终端会话";
  return name;
}

std::string NotificationCopy::normalizedSessionName(std::string_view name) {
  auto trimmed = trimWhitespace(name);
  return trimmed.empty() ? fallbackSessionName() : std::string(trimmed);
}

std::string NotificationCopy::agentLabel(std::string_view agent) {
  auto trimmed = trimWhitespace(agent);
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  for (char c : trimmed)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "codex" ? "Codex" : "Claude";
}

std::optional<NotificationText> NotificationCopy::notification(std::string_view kind,
                                                               std::string_view sessionName,
                                                               std::string_view agent) {
  std::string name = normalizedSessionName(sessionName);
  std::string label = agentLabel(agent);
  if (kind == "completed") return NotificationText{name + " 已完成", label + " 结束了本轮任务。"};
  if (kind == "input_required") {
    return NotificationText{name + " 等待你的操作", label + " 需要你的选择或回答。"};
  }
  if (kind == "failed") return NotificationText{name + " 异常结束", label + " 的运行意外中断。"};
  if (kind == "permission_required") {
    return NotificationText{name + " 请求权限", label + " 需要你在终端中确认一项操作。"};
  }
  return std::nullopt;
}

}  // namespace tiderun::kit
