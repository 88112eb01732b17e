// The titles and bodies of the user notifications the app shows for agent
// notices. The notice watcher asks for one per new notice; kinds outside the
// four known ones (compared exactly, letter case included) show nothing.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiderun::kit {

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

struct NotificationCopy {
  // The name used when a session's own name is blank: "终端会话".
  static const std::string& fallbackSessionName();
  // The name without surrounding white space and line ends (Unicode white
  // space included), or the fallback when nothing remains.
  static std::string normalizedSessionName(std::string_view name);
  // "Codex" when the trimmed agent text is "codex" in any letter case,
  // "Claude" for everything else, including nothing.
  static std::string agentLabel(std::string_view agent);
  // The notification for a notice, or nothing for an unknown kind.
  static std::optional<NotificationText> notification(std::string_view kind,
                                                      std::string_view sessionName,
                                                      std::string_view agent);
};

// Removes Unicode white space and line ends at both ends of a UTF-8 text.
std::string_view trimWhitespace(std::string_view text);

}  // namespace tiderun::kit
