// The macOS desktop layer: Terminal.app, Ghostty and iTerm2 driven with
// AppleScript through /usr/bin/osascript, the frontmost application found
// with /usr/bin/lsappinfo.
//
// Everything here is plain text composition plus child processes run through
// a CommandRunner, so the scripts, argument lists and output parsing are
// compiled and tested on every platform with a recording fake runner; only
// PlatformDesktop() on macOS puts MacDesktop in front of the session service.
//
// Script texts: the lines of one script are joined with single line feeds, no
// line feed after the last. Every value put into a script (attach command,
// device path) is escaped with AppleScriptString first.
//
// MacDesktop is stateless apart from the runner it was given; any number of
// threads may call it at once (the applications serialise AppleScript
// themselves). Every call blocks on the processes it runs: launch and focus
// for at most 10 seconds each, close and the frontmost query only as long as
// the caller's context allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "host/terminal/desktop.h"

namespace tiderun::terminal {

inline constexpr char kOsascriptPath[] = "/usr/bin/osascript";
inline constexpr char kLsappinfoPath[] = "/usr/bin/lsappinfo";

// The three applications where `root` (prefixed to the system directories;
// empty on a real system) and `home` (the user's home directory) say they are
// installed: the first existing directory of each (symbolic links followed)
// becomes Path and marks it "implemented"; otherwise "not-installed".
std::vector<App> DiscoverUnder(std::string_view root, std::string_view home);
// DiscoverUnder("", $HOME).
std::vector<App> DiscoverMac();

// The text escaped for an AppleScript string literal: backslash, double
// quote, line feed and carriage return, in that order.
std::string AppleScriptString(std::string_view text);

// The script that opens a zoomed window of `app` running `attach_command`.
// Terminal.app runs the command through a shell and keeps its leading
// "exec "; iTerm2 and Ghostty run it directly, so "exec " is dropped there.
[[nodiscard]] Result<std::string> AppleScript(const App& app, const std::string& attach_command);

// The script that brings forward the window of `app` showing `tty` and
// prints "focused", or prints "missing".
[[nodiscard]] Result<std::string> FocusScript(const App& app, const std::string& tty);

// The script that closes the window (Terminal.app, iTerm2) or terminal
// surface (Ghostty) showing `tty`. Nothing (no script) for an unknown
// application or an empty device; "/dev/" is prefixed when missing.
std::optional<std::string> CloseScript(std::string_view bundle_id, std::string_view tty);

// The one-line script that prints the device of the front terminal of a
// supported application; nothing for any other application.
std::optional<std::string> FrontTTYScript(std::string_view bundle_id);

// The bundle identifier in the output of `lsappinfo info -only bundleID`:
// the text between the first `="` and the last double quote.
// Error: "unexpected lsappinfo output: <trimmed output>".
[[nodiscard]] Result<std::string> ParseLsappinfoBundleID(std::string_view output);

class MacDesktop : public Desktop {
 public:
  // `runner` runs osascript and lsappinfo; nullptr means the system runner.
  // Not owned.
  explicit MacDesktop(CommandRunner* runner = nullptr);

  std::vector<App> Discover() override;
  Status Launch(const Context& ctx, const App& app, const std::string& attach_command) override;
  Result<bool> Focus(const Context& ctx, const App& app, const std::string& tty) override;
  Status CloseWindowWithTTY(const Context& ctx, const std::string& bundle_id,
                            const std::string& tty) override;
  Result<Frontmost> FrontmostTerminal(const Context& ctx, std::string* bundle_id_out) override;

 private:
  CommandRunner* runner_;
  SystemRunner system_;
};

}  // namespace tiderun::terminal
