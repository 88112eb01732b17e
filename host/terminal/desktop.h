// Terminal applications: the windows that show managed sessions on the
// desktop.
//
// Three applications are supported, always listed in this order and with the
// same records on every platform, so the protocol and the app never differ:
// Terminal.app, Ghostty and iTerm2. On macOS they are driven with AppleScript
// through /usr/bin/osascript and the frontmost one is found with
// /usr/bin/lsappinfo. Elsewhere a desktop stand-in serves the Terminal.app
// slot with a real X terminal window (xterm) when a display is available, or a
// headless attach (a tmux client held on its own pseudo-terminal) without one;
// Ghostty counts as installed when a `ghostty` executable is on the search
// path; iTerm2 never.
//
// The session service is the only user. Calls block on the child processes
// they run; several may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/model/records.h"

namespace tiderun::terminal {

inline constexpr char kTerminalBundleID[] = "com.apple.Terminal";
inline constexpr char kGhosttyBundleID[] = "com.mitchellh.ghostty";
inline constexpr char kITerm2BundleID[] = "com.googlecode.iterm2";

// One supported application: its public record and where it was found.
struct App {
  model::Terminal terminal;  // BundleID, Name, Installed, Adapter, AdapterStatus
  std::string Path;          // installation found; empty when not installed; never on the wire
};

struct Choice {
  App app;
  std::string note;  // the fallback note; empty when the preference was honoured or absent
};

// Picks the preferred application when installed, else Terminal.app (with a
// fallback note naming a non-empty preference), else fails with
// "Terminal.app 不可用，无法创建托管终端".
[[nodiscard]] Result<Choice> Choose(const std::vector<App>& apps, const std::string& preferred);

// Whether two terminal device texts name the same device: both trimmed, a
// leading "/dev/" dropped; an empty first text is never the same.
bool SameTTY(std::string_view a, std::string_view b);

struct Frontmost {
  std::string bundle_id;
  std::string tty;  // "/dev/..." of the front terminal
};

// What the session service asks of the desktop. Abstract so the platform's
// layer can be swapped: AppleScript on macOS, the stand-in elsewhere.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The three applications, in their fixed order.
  virtual std::vector<App> Discover() = 0;

  // Opens a window in `app` running `attach_command` (shell text).
  [[nodiscard]] virtual Status Launch(const Context& ctx, const App& app,
                                      const std::string& attach_command) = 0;

  // Brings forward the window of `app` showing the terminal device `tty`.
  // True when one was found and focused; false (no error) for an application
  // that is not installed or has no such window.
  [[nodiscard]] virtual Result<bool> Focus(const Context& ctx, const App& app,
                                           const std::string& tty) = 0;

  // Closes the window of the application `bundle_id` that shows `tty`.
  // Unknown applications and an empty device do nothing.
  [[nodiscard]] virtual Status CloseWindowWithTTY(const Context& ctx, const std::string& bundle_id,
                                                  const std::string& tty) = 0;

  // The frontmost application and the device of its front terminal. When the
  // front application is not a supported terminal the error is
  // "frontmost app is not a supported terminal" and `bundle_id_out` still
  // receives its identifier.
  [[nodiscard]] virtual Result<Frontmost> FrontmostTerminal(const Context& ctx,
                                                            std::string* bundle_id_out) = 0;
};

// The desktop layer of this platform.
std::unique_ptr<Desktop> PlatformDesktop();

}  // namespace tiderun::terminal
