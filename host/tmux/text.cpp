#include "host/tmux/text.h"

#include "base/strings.h"

namespace tiderun::tmux {
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace tiderun::tmux
