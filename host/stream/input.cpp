#include "host/stream/input.h"

#include "base/strings.h"
#include "host/tmux/client.h"
#include "host/tmux/input.h"

namespace tiderun::stream {
namespace {

// What a tmux process reports for a command it refused: its message on
// standard error and exit status 1.
Error RefusalError(std::string_view command, std::string_view message) {
  std::string context = "tmux " + std::string(command) + " failed";
  std::string_view text = TrimSpace(message);
  if (!text.empty()) context += ": " + std::string(text);
  return Error("exit status 1").Wrap(context);
}

// What a tmux process started after the context ended reports.
Error CancelError(const Context& ctx) { return ctx.Err().Wrap("tmux send-keys failed"); }

// Runs the commands as one batch. Nothing when the stream could not take
// them and nothing reached tmux.
std::optional<Status> RunInput(StreamSession& stream, const Context& ctx,
                               const std::vector<std::string>& commands) {
  bool sent = false;
  auto outcome = stream.RunCommandsUntilRefused(ctx, commands, &sent);
  if (!outcome) {
    if (ctx.Done()) return Status(Fail(CancelError(ctx)));
    if (!sent) return std::nullopt;
    return Status(Fail(outcome.error()));
  }
  if (outcome->refused) return Status(Fail(RefusalError("send-keys", outcome->refusal)));
  return Status();
}

}  // namespace

std::vector<std::string> HexInputCommands(std::string_view name, std::string_view bytes) {
  const std::string prefix = "send-keys -t " + tmux::CurrentWindowTarget(name) + " -H";
  std::vector<std::string> commands;
  commands.reserve((bytes.size() + tmux::kMaxInputChunk - 1) / tmux::kMaxInputChunk);
  while (!bytes.empty()) {
    std::string_view part = bytes.substr(0, tmux::kMaxInputChunk);
    bytes.remove_prefix(part.size());
    std::string command;
    command.reserve(prefix.size() + part.size() * 3);
    command += prefix;
    for (char c : part) {
      command += ' ';
      command += HexEncode(std::string_view(&c, 1));
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

std::optional<Status> SendBytes(StreamSession& stream, const Context& ctx, std::string_view name,
                                std::string_view bytes) {
  if (auto checked = tmux::CheckSessionName(name); !checked) return checked;
  if (bytes.empty()) return Status();
  return RunInput(stream, ctx, HexInputCommands(name, bytes));
}

std::optional<Status> SendKey(StreamSession& stream, const Context& ctx, std::string_view name,
                              std::string_view key) {
  if (auto checked = tmux::CheckSessionName(name); !checked) return checked;
  auto tmux_key = tmux::KeyName(key);
  if (!tmux_key) return Status(Fail("unsupported terminal key"));
  const std::string target = tmux::CurrentWindowTarget(name);
  // Outside copy mode tmux refuses the cancel ("not in a mode"); that is the
  // common case and changes nothing. It runs on its own: a refusal inside a
  // batch would skip the key after it.
  bool sent = false;
  auto cancelled = stream.RunCommandsUntilRefused(ctx, {"send-keys -t " + target + " -X cancel"},
                                                  &sent);
  if (ctx.Done()) return Status(Fail(CancelError(ctx)));
  if (!cancelled && !sent) return std::nullopt;
  return RunInput(stream, ctx, {"send-keys -t " + target + " " + std::string(*tmux_key)});
}

}  // namespace tiderun::stream
