// The hook script that every hook entry runs (hooks.h writes it to the state
// root's "hooks" directory, mode 0700).
//
// Run by Claude Code or Codex with the hook payload on standard input, it finds
// the tmux session of the calling pane on the host's private tmux server,
// encodes the payload in base64 and sends one "agent.event" line to the host's
// local socket ("approval.await" in approval mode, waiting for the phone's
// decision and printing the agent's permission answer). It always exits with
// status 0, so a host that is not running never disturbs the agent.
//
// The text names the state root of the host that wrote it, so agents in the
// sessions of a host started with TIDERUN_STATE_ROOT report to that host. It
// runs under any POSIX /bin/sh on macOS and Linux: tmux is looked up on a
// search path that includes Homebrew's directories, the socket client is the
// OpenBSD netcat at /usr/bin/nc or /bin/nc, and "?" or "??" from ps both mean
// "no terminal". Values taken from outside (the working directory, the session
// name, the tool name) are dropped when they hold a double quote, a backslash
// or a control character, so they can never change the JSON they go into.
#pragma once

#include <string>
#include <string_view>

namespace tiderun::agents {

// The script's text for the host whose state root is `state_root`.
std::string HookScript(std::string_view state_root);

// `text` as one single-quoted shell word.
std::string ShellQuote(std::string_view text);

}  // namespace tiderun::agents
