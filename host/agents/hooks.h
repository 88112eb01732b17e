// Installing the host's status hooks into the coding agents' own settings.
//
// Claude Code reads hook definitions from ~/.claude/settings.json, Codex from
// ~/.codex/hooks.json. A Manager (one per agent) writes, recognises and
// removes the host's own entries there without disturbing the user's: every
// member other than "hooks" and every entry that is not ours is carried over
// unchanged in value, the first change keeps a byte-for-byte backup of the
// file, and disabling restores that backup when nothing else changed. An
// entry is ours when one of its hook commands mentions our script's path.
//
// Every entry runs the hook script (script.h), which the manager writes into
// the state root's "hooks" directory and which reports to the host's socket.
//
// The user's on/off choice per agent lives in hooks-preference.json in the
// state root; BootstrapAgentHooks reads it once while the session service is
// built: it installs both agents on the first run and afterwards refreshes (or
// migrates) only what is still installed and not turned off.
//
// Callers: the session service, on the thread of the local request that
// switches hooks, and during its construction. Managers have no lock and no
// state beyond their paths; two operations on one file at once are only
// coordinated by the atomic rename of the settings file. Everything here blocks
// on the file system and nothing else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tiderun::agents {

// The text of the user switches when no home directory is known.
inline constexpr char kNoHomeDirectory[] = "找不到用户目录";

// The layout version of the entries this host writes. Entries installed under
// an older version are rewritten once at start.
inline constexpr int kHooksSchemaVersion = 2;

// The settings documents are handled with sorted object keys, the order in
// which they are written.
using SettingsJson = nlohmann::json;

// Hook events registered for Claude Code and for Codex, in order.
const std::vector<std::string>& DefaultEvents();
const std::vector<std::string>& CodexEvents();
// The matcher of an event's entry, empty when the event takes none.
std::string MatcherFor(std::string_view event);

// One agent's hook installation.
struct Manager {
  std::string SettingsPath;         // the agent's hook settings file
  std::string ScriptPath;           // where the hook script lives; marks our entries
  std::string Script;               // the script's text
  bool EnableApproval = false;      // the PermissionRequest entry waits for a phone
  std::string AgentArgument;        // appended after a space to every command
  std::vector<std::string> Events;  // empty: DefaultEvents()

  // Whether some entry of ours exists under "hooks".
  Result<bool> Status() const;
  // Writes the script and puts exactly one entry of ours after the user's
  // entries of every event this manager registers.
  tiderun::Status Enable() const;
  // Removes our entries (and the script); restores the backup byte for byte
  // when the file is otherwise as it was.
  tiderun::Status Disable() const;
  // Rewrites the script with the current text when entries of ours exist.
  tiderun::Status RefreshScript() const;

  // The shell command every entry runs:
  //   /bin/sh -c 'test -x "<script>" && exec /bin/sh "<script>" || exit 0'
  // followed by " <AgentArgument>" when set. A missing script makes the hook a
  // silent success.
  std::string command() const;

  // A missing or blank file is an empty object, as is JSON null; anything but
  // an object fails with "parse Claude settings: ..." and is left alone, as is
  // anything at the path that is not a regular file (a FIFO would block).
  // writeSettings refuses to rewrite a file whose numbers would change
  // (CheckNumbersKept).
  Result<SettingsJson> readSettings() const;
  tiderun::Status writeSettings(const SettingsJson& settings) const;
  // Copies the settings file to its backup once, when the backup does not
  // exist yet and the settings file does.
  tiderun::Status backupOnce() const;
  std::string BackupPath() const { return SettingsPath + ".tiderun-backup"; }
  const std::vector<std::string>& EventList() const;
};

// Creates the target's directory (0700) when missing and replaces the file
// atomically with `bytes`. Existing directories, symbolic links among them,
// are left as they are: they belong to the user. A symbolic link at `path` is
// followed and its target replaced (a dangling one is refused); an existing
// file keeps its mode, a new one gets 0600; anything but a regular file is
// refused.
tiderun::Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Fails when a number in the JSON `text` would change value once decoded and
// written again (an integer beyond 64 bits, a decimal with more digits than a
// double keeps): "settings file <path> holds a number that cannot be written
// back exactly (<number>); leaving it unchanged".
tiderun::Status CheckNumbersKept(std::string_view text, const std::string& path);

// Whether a matcher group is ours: an object whose "hooks" list holds an object
// with a text "command" that mentions the script path.
bool IsOwnEntry(const SettingsJson& group, const std::string& script_path);
// The list without our groups; everything else stays in order.
SettingsJson withoutOwnEntries(const SettingsJson& list, const std::string& script_path);
bool containsCommand(const SettingsJson& list, const std::string& script_path);

// The settings text as written: sorted keys, two-space indentation, <, > and &
// escaped as \u003c, \u003e and \u0026, a final newline.
std::string EncodeSettings(const SettingsJson& settings);

// The two managers. Nothing when the home directory is unknown or empty.
std::optional<Manager> ClaudeManager(const std::string& home, const std::string& state_root);
std::optional<Manager> CodexManager(const std::string& home, const std::string& state_root);

// hooks-preference.json in the state root.
struct HooksPreference {
  bool initialized = false;
  int schemaVersion = 0;
  bool claudeDisabled = false;
  bool codexDisabled = false;

  bool operator==(const HooksPreference&) const = default;
};

std::string PreferencePath(const std::string& state_root);
// A missing or undecodable file reads as all defaults.
HooksPreference readHooksPreference(const std::string& state_root);
// Two-space indentation, no final newline, mode 0600; failures are ignored
// (the worst outcome is a repeated first-run installation).
void writeHooksPreference(const std::string& state_root, const HooksPreference& preference);
// Records a user switch: initialized, and the agent's disabled flag.
void setHooksPreference(const std::string& state_root, std::string_view agent, bool disabled);

// Brings the hooks up to date at start (see the header comment). Either
// manager may be null. Failures are logged and never stop the start.
void BootstrapAgentHooks(const Manager* claude, const Manager* codex,
                         const std::string& state_root);

}  // namespace tiderun::agents
