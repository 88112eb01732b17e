// Text helpers of the tmux layer: quoting for error messages and for the one
// shell line the daemon composes.
#pragma once

#include <string>
#include <string_view>

namespace tiderun::tmux {

// `text` in double quotes with escapes, so that an error message shows exactly
// what a tool printed, control characters and broken UTF-8 included:
// "tmux\tnext" -> "\"tmux\\tnext\"". Printable UTF-8 stays as it is.
std::string QuoteForMessage(std::string_view text);

// `text` as one word for a POSIX shell: wrapped in single quotes, each single
// quote inside written as '"'"' (close the quoting, a quote inside double
// quotes, reopen). The empty text becomes ''. Safe for every byte sequence,
// because nothing is special inside single quotes.
std::string ShellQuote(std::string_view text);

}  // namespace tiderun::tmux
