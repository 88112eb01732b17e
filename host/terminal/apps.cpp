#include "host/terminal/apps.h"

#include "base/strings.h"

namespace tiderun::terminal {
namespace {

struct Known {
  const char* bundle_id;
  const char* name;
  const char* adapter;
};

// An identifier listed in SupportedBundleIDs needs a row here too, or MakeApp returns it nameless
// and not installed.
constexpr Known kKnown[] = {
    {kTerminalBundleID, "Terminal.app", "terminal-applescript"},
    {kGhosttyBundleID, "Ghostty", "ghostty-applescript"},
    {kITerm2BundleID, "iTerm2", "iterm2-applescript"},
};

}  // namespace

const std::vector<std::string>& SupportedBundleIDs() {
  static const std::vector<std::string> ids = {kTerminalBundleID, kGhosttyBundleID,
                                               kITerm2BundleID};
  return ids;
}

App MakeApp(std::string_view bundle_id, std::string_view path) {
  App app;
  app.terminal.BundleID = std::string(bundle_id);
  for (const auto& known : kKnown) {
    // Without a matching row the path is dropped as well, so Path stays empty.
    if (bundle_id != known.bundle_id) continue;
    app.terminal.Name = known.name;
    app.terminal.Adapter = known.adapter;
    app.terminal.Installed = !path.empty();
    app.terminal.AdapterStatus = path.empty() ? kAdapterNotInstalled : kAdapterImplemented;
    app.Path = std::string(path);
  }
  return app;
}

std::string AppName(std::string_view bundle_id) { return MakeApp(bundle_id, "").terminal.Name; }

std::string DevicePath(std::string_view tty) {
  std::string_view trimmed = TrimSpace(tty);
  if (trimmed.empty()) return "";
  if (StartsWith(trimmed, "/dev/")) return std::string(trimmed);
  return "/dev/" + std::string(trimmed);
}

Result<Choice> Choose(const std::vector<App>& apps, const std::string& preferred) {
  if (!preferred.empty()) {
    for (const auto& app : apps) {
      if (app.terminal.BundleID == preferred && app.terminal.Installed) return Choice{app, ""};
    }
  }
  // Also reached when the preference is Terminal.app itself but it is not installed; the loop then
  // finds nothing and the call fails.
  for (const auto& app : apps) {
    if (app.terminal.BundleID != kTerminalBundleID || !app.terminal.Installed) continue;
    std::string note;
    if (!preferred.empty()) {
      note = Sprintf("先前选择的终端 %s 不可用，已回退到 Terminal.app", preferred.c_str());
    }
    return Choice{app, note};
  }
  return Fail("Terminal.app 不可用，无法创建托管终端");
}

bool SameTTY(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view text) {
    text = TrimSpace(text);
    if (StartsWith(text, "/dev/")) text.remove_prefix(5);
    return text;
  };
  // Testing one side is enough, since equality then rules out an empty second. " /dev/ttys003"
  // matches "ttys003", while "/dev/" alone matches nothing.
  std::string_view first = bare(a);
  return !first.empty() && first == bare(b);
}

}  // namespace tiderun::terminal
