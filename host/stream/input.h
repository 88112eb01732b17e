// Typing into a session through its running control-mode stream.
//
// A phone's keystrokes go to tmux as commands of the session's own control
// client (StreamSession::RunCommandsUntilRefused) instead of a new tmux
// process per command: the same "send-keys" commands, split the same way and
// sent in the same order as tmux::SendBytes and tmux::SendKey send them, as
// one batch so that another caller's commands never come between them. A
// command tmux refuses ends the input with the error a tmux process would
// have reported ("tmux send-keys failed: <tmux's message>: exit status 1");
// earlier commands stay delivered.
//
// When the stream cannot carry the commands and none of them reached tmux
// (the stream has closed, or the command line could not be written), the
// functions answer nothing and the caller sends through tmux processes. An
// error after the commands were written (the stream ended while waiting, the
// context ended) is returned as it is: tmux may have run some of them, and
// sending them again could type them twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/stream/stream.h"

namespace tiderun::stream {

// The "send-keys -H" commands for `bytes` (at most 1,024 bytes each) aimed at
// the current window of the managed session `name`.
std::vector<std::string> HexInputCommands(std::string_view name, std::string_view bytes);

// tmux::SendBytes through the stream. The name must pass the managed-name rule
// ("invalid internal tmux session name" otherwise, nothing sent). Nothing
// answered: fall back to tmux processes.
[[nodiscard]] std::optional<Status> SendBytes(StreamSession& stream, const Context& ctx,
                                              std::string_view name, std::string_view bytes);

// tmux::SendKey through the stream: the copy-mode cancel (its refusal outside
// copy mode ignored) and then the key. Unknown keys: "unsupported terminal
// key", nothing sent. Nothing answered: fall back to tmux processes.
[[nodiscard]] std::optional<Status> SendKey(StreamSession& stream, const Context& ctx,
                                            std::string_view name, std::string_view key);

}  // namespace tiderun::stream
