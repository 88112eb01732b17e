// Text helpers of the tmux layer: quoting for the one shell line the daemon
// composes.
#pragma once

#include <string>
#include <string_view>

namespace tiderun::tmux {

// `text` as one word for a POSIX shell: wrapped in single quotes, each single
// quote inside written as '"'"' (close the quoting, a quote inside double
// quotes, reopen). The empty text becomes ''. Safe for every byte sequence,
// because nothing is special inside single quotes.
std::string ShellQuote(std::string_view text);

}  // namespace tiderun::tmux
