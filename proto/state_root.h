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

namespace tiderun::proto {

struct StateRootError {
  enum Kind { kNoHome, kNotAbsolute } kind;
  std::string cause;
};

std::expected<std::string, StateRootError> ResolveStateRoot();

// The home directory: $HOME, else the password database.
std::expected<std::string, std::string> HomeDirectory();

}  // namespace tiderun::proto
