// Where the state of the daemon lives. The daemon and the app both resolve the
// state root with this one function, so they always agree on the socket path.
//
// The root is TIDERUN_STATE_ROOT when set and not empty. Otherwise, on macOS,
// ~/Library/Application Support/Tiderun; elsewhere the XDG state directory:
// $XDG_STATE_HOME/Tiderun when that is an absolute path, else
// ~/.local/state/Tiderun. The text is made absolute against the current
// directory and cleaned. Nothing is created.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tiderun::proto {

struct StateRootError {
  enum Kind { kNoHome, kNotAbsolute } kind;
  std::string cause;
};

std::expected<std::string, StateRootError> ResolveStateRoot();

// The home directory: $HOME, else the password database.
std::expected<std::string, std::string> HomeDirectory();

// The arguments every run of tmux on the daemon's private server starts with:
// "-u" (UTF-8), "-S <socket>" (the server's socket, never the user's) and
// "-f /dev/null" (no configuration file, so a user's ~/.tmux.conf never
// reaches it). The daemon's tmux runs and the app's diagnostic probe both
// build them here.
std::vector<std::string> TmuxServerArgs(const std::string& socket);

}  // namespace tiderun::proto
