/*
 * Drives the macOS terminal applications by building AppleScript text for a bundle identifier and
 * passing it to osascript; lsappinfo tells which application is in front. The free functions only
 * build or parse text or look at the file system, while the MacDesktop methods run the commands
 * through one runner and turn exit status and output into results. No method here records the
 * windows it opens: focus and close walk the application's own windows and match on the terminal
 * device. Each script builder has its own branch per application, so supporting another one means
 * extending discovery and all four builders.
 */
#include "host/terminal/macos.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>

#include "base/files.h"
#include "base/strings.h"
#include "host/terminal/apps.h"

namespace tiderun::terminal {
namespace {

using namespace std::chrono_literals;

// Launch and focus wait for the application to answer; a hung application (or
// a pending permission prompt) must not hold the session service forever.
constexpr auto kScriptTimeout = 10s;

// The separator depends on what is already in the result, so there is no trailing newline, and an
// empty first line would vanish.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// stat follows symbolic links, so a link to an application bundle counts; a path that can't be
// examined counts as absent.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// iTerm2 and Ghostty run the command without a shell in front of it, so the
// shell's "exec " would be taken for the program name.
std::string WithoutExec(const std::string& command) {
  // Only the leading word goes: "exec tmux attach" becomes "tmux attach", and a command without it
  // passes unchanged.
  if (command.size() > 4 && StartsWith(command, "exec ")) return command.substr(5);
  return command;
}

// The view need not end in a null byte, so its length is passed as the precision.
std::string Unsupported(std::string_view bundle_id) {
  return Sprintf("unsupported terminal bundle: %.*s", static_cast<int>(bundle_id.size()),
                 bundle_id.data());
}

// What went wrong with a run, for the user: the tool's own words when it said
// anything, else the exit or start failure.
std::string FailureText(const Result<RunResult>& run) {
  // A run that produced no result has no output to read, so this test has to come first.
  if (!run) return run.error().text();
  std::string_view said = TrimSpace(run->out);
  if (!said.empty()) return std::string(said);
  return run->Describe();
}

// Covers both layers of failure: no result at all, and a program that ran but did not succeed.
// Once this returns false, the callers may read the output.
bool Failed(const Result<RunResult>& run) { return !run || !run->Success(); }

// The script travels as a single argument, so it needs no shell quoting, only the AppleScript
// escaping done by the builders. Combining the streams puts osascript's complaints where
// FailureText looks for them.
Command Osascript(const std::string& script, bool combine, std::chrono::milliseconds timeout) {
  Command command{.path = kOsascriptPath, .args = {"-e", script}};
  command.combine_output = combine;
  command.timeout = timeout;
  return command;
}

// The error of a run whose standard output alone was wanted, as the query
// operations report it.
Error RunError(const Result<RunResult>& run) {
  if (!run) return run.error();
  return Error(run->Describe());
}

}  // namespace

// The root is put before the system paths only; home is used as given. Within one application the
// first existing directory wins, so iTerm.app is preferred to iTerm2.app, and a system-wide copy
// to the user's own.
std::vector<App> DiscoverUnder(std::string_view root, std::string_view home) {
  std::string system_root(root);
  auto system = [&](std::string_view path) { return system_root + std::string(path); };
  auto user = [&](std::string_view name) { return JoinPath(home, "Applications", name); };
  const std::vector<std::pair<std::string, std::vector<std::string>>> candidates = {
      {kTerminalBundleID,
       {system("/System/Applications/Utilities/Terminal.app"),
        system("/Applications/Utilities/Terminal.app")}},
      {kGhosttyBundleID, {system("/Applications/Ghostty.app"), user("Ghostty.app")}},
      {kITerm2BundleID,
       {system("/Applications/iTerm.app"), system("/Applications/iTerm2.app"), user("iTerm.app"),
        user("iTerm2.app")}},
  };
  std::vector<App> apps;
  for (const auto& [bundle_id, dirs] : candidates) {
    std::string found;
    for (const auto& dir : dirs) {
      // Without a home directory the user's paths are relative; never
      // resolve those against whatever the current directory is.
      if (dir.empty() || dir[0] != '/') continue;
      if (IsDirectory(dir)) {
        found = dir;
        break;
      }
    }
    // An application that was not found still gets its record, with an empty path, so the result
    // has three entries in the order of the candidates.
    apps.push_back(MakeApp(bundle_id, found));
  }
  return apps;
}

// getenv returns null when HOME is unset, and a string view must not be built from null.
std::vector<App> DiscoverMac() {
  const char* home = getenv("HOME");
  return DiscoverUnder("", home ? home : "");
}

// Escapes text for use between double quotes, which the caller supplies. It works in one pass, so
// added backslashes are not escaped again: a"b\c becomes a\"b\\c. Line breaks become escapes too,
// which keeps each script statement on its own line.
std::string AppleScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the script that opens a maximized window running the command. Terminal keeps the leading
// "exec " because "do script" hands the text to a shell; the other two branches strip it. An empty
// command or an unknown identifier is an error, so nothing gets run.
Result<std::string> AppleScript(const App& app, const std::string& attach_command) {
  if (attach_command.empty()) return Fail("attach command is empty");
  const std::string& id = app.terminal.BundleID;
  if (id == kTerminalBundleID) {
    return Lines({"tell application id \"com.apple.Terminal\"", "activate",
                  "do script \"" + AppleScriptString(attach_command) + "\"",
                  "set zoomed of front window to true", "end tell"});
  }
  if (id == kITerm2BundleID) {
    // The new window is held in a variable, so the zoom reaches it whichever window is in front.
    return Lines({"tell application id \"com.googlecode.iterm2\"",
                  "set targetWindow to create window with default profile command \"" +
                      AppleScriptString(WithoutExec(attach_command)) + "\"",
                  "set zoomed of targetWindow to true", "activate", "end tell"});
  }
  if (id == kGhosttyBundleID) {
    // The maximize action is performed on a terminal, not a window, so the script steps from the
    // new window to its tab and then to the terminal.
    return Lines({"tell application id \"com.mitchellh.ghostty\"",
                  "set surfaceConfig to new surface configuration",
                  "set command of surfaceConfig to \"" +
                      AppleScriptString(WithoutExec(attach_command)) + "\"",
                  "set targetWindow to new window with configuration surfaceConfig",
                  "set targetTab to selected tab of targetWindow",
                  "set targetTerminal to focused terminal of targetTab",
                  "perform action \"toggle_maximize\" on targetTerminal", "activate", "end tell"});
  }
  return Fail(Unsupported(id));
}

// The script answers with a word, "focused" or "missing", so a window that isn't there is a normal
// result and not a script error. The device is compared as given; Focus checks its form
// beforehand.
Result<std::string> FocusScript(const App& app, const std::string& tty) {
  const std::string& id = app.terminal.BundleID;
  std::string device = AppleScriptString(tty);
  if (id == kTerminalBundleID) {
    // The tab is selected within its window before the window is moved to the front, and the
    // return ends both loops at the first match.
    return Lines({"tell application id \"com.apple.Terminal\"", "repeat with w in windows",
                  "repeat with t in tabs of w", "if tty of t is \"" + device + "\" then",
                  "set selected tab of w to t", "set index of w to 1", "activate",
                  "return \"focused\"", "end if", "end repeat", "end repeat", "return \"missing\"",
                  "end tell"});
  }
  if (id == kITerm2BundleID) {
    // iTerm2 keeps the device on sessions inside a tab, hence the third loop and the three
    // selections from window down to session.
    return Lines({"tell application id \"com.googlecode.iterm2\"", "repeat with w in windows",
                  "repeat with t in tabs of w", "repeat with s in sessions of t",
                  "if tty of s is \"" + device + "\" then", "select w", "select t", "select s",
                  "activate", "return \"focused\"", "end if", "end repeat", "end repeat",
                  "end repeat", "return \"missing\"", "end tell"});
  }
  if (id == kGhosttyBundleID) {
    return Lines({"tell application id \"com.mitchellh.ghostty\"", "repeat with w in windows",
                  "repeat with t in terminals of w", "if tty of t is \"" + device + "\" then",
                  "activate window w", "return \"focused\"", "end if", "end repeat", "end repeat",
                  "return \"missing\"", "end tell"});
  }
  return Fail(Unsupported(id));
}

// Returns nothing both for a device text DevicePath can't use and for an unknown application; the
// caller treats either as nothing to close.
std::optional<std::string> CloseScript(std::string_view bundle_id, std::string_view tty) {
  std::string path = DevicePath(tty);
  if (path.empty()) return std::nullopt;
  std::string device = AppleScriptString(path);
  if (bundle_id == kTerminalBundleID) {
    // The close acts on the whole window holding the matching tab, without asking about saving.
    // Returning at once avoids walking a window list that has just changed.
    return Lines({"tell application id \"com.apple.Terminal\"", "repeat with w in windows",
                  "repeat with t in tabs of w", "if tty of t is \"" + device + "\" then",
                  "close w saving no", "return", "end if", "end repeat", "end repeat", "end tell"});
  }
  if (bundle_id == kITerm2BundleID) {
    return Lines({"tell application id \"com.googlecode.iterm2\"", "repeat with w in windows",
                  "repeat with t in tabs of w", "repeat with s in sessions of t",
                  "if tty of s is \"" + device + "\" then", "close w", "return", "end if",
                  "end repeat", "end repeat", "end repeat", "end tell"});
  }
  if (bundle_id == kGhosttyBundleID) {
    // Here only the matching terminal is closed, not the window around it.
    return Lines({"tell application id \"com.mitchellh.ghostty\"", "repeat with t in terminals",
                  "if tty of t is \"" + device + "\" then", "close t", "return", "end if",
                  "end repeat", "end tell"});
  }
  return std::nullopt;
}

// These scripts are single expressions, whose value osascript prints as its output. No value means
// the application is unsupported.
std::optional<std::string> FrontTTYScript(std::string_view bundle_id) {
  if (bundle_id == kTerminalBundleID) {
    return "tell application id \"com.apple.Terminal\" to get tty of selected tab of front window";
  }
  if (bundle_id == kITerm2BundleID) {
    return "tell application id \"com.googlecode.iterm2\" to get tty of current session of "
           "current window";
  }
  if (bundle_id == kGhosttyBundleID) {
    return "tell application id \"com.mitchellh.ghostty\" to get tty of focused terminal of "
           "selected tab of front window";
  }
  return std::nullopt;
}

// Takes the text between the first =" and the last quote. For "k"="com.x" these are at 3 and 10,
// so five characters are taken from position 5.
Result<std::string> ParseLsappinfoBundleID(std::string_view output) {
  size_t open = output.find("=\"");
  size_t close = output.rfind('"');
  // If the last quote is the one that opens the value, it sits at open + 1 and the value was never
  // closed. An empty quoted value passes and yields an empty identifier.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    std::string_view trimmed = TrimSpace(output);
    return Fail(Sprintf("unexpected lsappinfo output: %.*s", static_cast<int>(trimmed.size()),
                        trimmed.data()));
  }
  return std::string(output.substr(open + 2, close - open - 2));
}

// Without a runner the object uses its own member. A runner passed in is kept by pointer, so it
// must outlive this object.
MacDesktop::MacDesktop(CommandRunner* runner) : runner_(runner ? runner : &system_) {}

std::vector<App> MacDesktop::Discover() { return DiscoverMac(); }

Status MacDesktop::Launch(const Context& ctx, const App& app, const std::string& attach_command) {
  const std::string& name = app.terminal.Name;
  // Relies on the record the caller passes in; the disk is not searched again.
  if (!app.terminal.Installed) return Fail(Sprintf("%s 未安装", name.c_str()));
  auto script = AppleScript(app, attach_command);
  if (!script) return Fail(script.error());
  auto run = runner_->Run(ctx, Osascript(*script, true, kScriptTimeout));
  if (Failed(run)) {
    return Fail(Sprintf("启动 %s 失败: %s；若为权限问题，请在系统设置中允许 Lumenfold 控制该终端",
                        name.c_str(), FailureText(run).c_str()));
  }
  return {};
}

Result<bool> MacDesktop::Focus(const Context& ctx, const App& app, const std::string& tty) {
  // An application that isn't installed can't show the terminal, so the answer is false, even when
  // the device text is malformed.
  if (!app.terminal.Installed) return false;
  if (tty.size() < 5 || !StartsWith(tty, "/dev/")) {
    return Fail("invalid tty " + QuoteText(tty));
  }
  auto script = FocusScript(app, tty);
  if (!script) return Fail(script.error());
  auto run = runner_->Run(ctx, Osascript(*script, true, kScriptTimeout));
  if (Failed(run)) {
    return Fail(Sprintf("聚焦 %s 失败: %s", app.terminal.Name.c_str(), FailureText(run).c_str()));
  }
  // osascript ends its output with a newline, so the text is trimmed before the comparison.
  return TrimSpace(run->out) == "focused";
}

Status MacDesktop::CloseWindowWithTTY(const Context& ctx, const std::string& bundle_id,
                                      const std::string& tty) {
  auto script = CloseScript(bundle_id, tty);
  // Nothing to close counts as success. A window that is already gone does too, since the script
  // then finishes without a match.
  if (!script) return {};
  auto run = runner_->Run(ctx, Osascript(*script, true, 0ms));
  if (Failed(run)) return Fail(Sprintf("关闭终端窗口失败: %s", FailureText(run).c_str()));
  return {};
}

Result<Frontmost> MacDesktop::FrontmostTerminal(const Context& ctx, std::string* bundle_id_out) {
  // The first query yields only a handle for the front application; the second turns that handle
  // into a bundle identifier.
  auto front = runner_->Run(ctx, Command{.path = kLsappinfoPath, .args = {"front"}});
  if (Failed(front)) return FailWrap("query frontmost app", RunError(front));
  std::string asn(TrimSpace(front->out));

  auto info = runner_->Run(
      ctx, Command{.path = kLsappinfoPath, .args = {"info", "-only", "bundleID", asn}});
  if (Failed(info)) return FailWrap("query frontmost bundle id", RunError(info));
  auto bundle_id = ParseLsappinfoBundleID(info->out);
  if (!bundle_id) return Fail(bundle_id.error());
  // Set before the support check, so the caller learns which application is in front even when the
  // call then fails. Earlier failures leave it untouched.
  if (bundle_id_out) *bundle_id_out = *bundle_id;

  auto script = FrontTTYScript(*bundle_id);
  if (!script) return Fail("frontmost app is not a supported terminal");
  // The streams stay apart here because the output is read as a device name, and a warning mixed
  // in would spoil it.
  auto tty = runner_->Run(ctx, Osascript(*script, false, 0ms));
  if (Failed(tty)) return FailWrap("query terminal tty", RunError(tty));
  std::string device = DevicePath(tty->out);
  if (device.empty()) return Fail("frontmost terminal surface has no tty");
  return Frontmost{*bundle_id, device};
}

}  // namespace tiderun::terminal
