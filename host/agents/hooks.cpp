#include "host/agents/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "host/agents/script.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace tiderun::agents {
namespace {

// The script path as the inner shell of the hook command reads it: a
// double-quoted word with backslashes before the characters that are special
// there, control characters as backslash escapes.
std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '\\':
      // The inner shell would expand these inside double quotes.
      case '$':
      case '`':
        out += '\\';
        out += static_cast<char>(c);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The text of an `sh -c` argument as it sits inside single quotes of the
// outer command: a single quote ends the quoting, is escaped, and reopens it.
std::string InsideSingleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// How the script path appears inside our commands; for ordinary paths this is
// the path itself.
std::string PathInCommand(const std::string& script_path) {
  std::string quoted = DoubleQuoted(script_path);
  return InsideSingleQuotes(quoted.substr(1, quoted.size() - 2));
}

bool MentionsScript(const std::string& command, const std::string& script_path) {
  if (script_path.empty()) return false;
  return command.find(script_path) != std::string::npos ||
         command.find(PathInCommand(script_path)) != std::string::npos;
}

// The command that runs the script, or succeeds silently when it is gone.
std::string ScriptCommand(const std::string& script_path) {
  std::string path = DoubleQuoted(script_path);
  std::string inner = "test -x " + path + " && exec /bin/sh " + path + " || exit 0";
  return "/bin/sh -c '" + InsideSingleQuotes(inner) + "'";
}

bool Missing(const Error& e) { return e.sys_errno() == ENOENT; }

tiderun::Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove " + path, errno));
  }
  return {};
}

// Parses settings text the way the settings file is read: blank or null is an
// empty object, anything else but an object is refused.
Result<SettingsJson> ParseSettings(std::string_view text) {
  if (TrimSpace(text).empty()) return SettingsJson::object();
  auto parsed = ParseSortedJson(text);
  if (!parsed) return FailWrap("parse Claude settings", parsed.error());
  SettingsJson value = std::move(*parsed);
  if (value.is_null()) return SettingsJson::object();
  if (!value.is_object()) {
    return Fail("parse Claude settings: settings must be a JSON object, not " +
                std::string(value.type_name()));
  }
  return value;
}

// A decimal number in one spelling: sign, significant digits without leading
// or trailing zeros, and the power of ten of the last digit ("-12.50" and
// "-1.25e1" both give "-125e-1"); zero is "0".
std::string CanonicalDecimal(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::string digits;
  long long exponent = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits += text[i];
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Exponents beyond any double are clamped; such numbers never match.
    exponent += std::clamp(strtoll(std::string(text.substr(i + 1)).c_str(), nullptr, 10),
                           -100000LL, 100000LL);
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Finds the first number that the settings document cannot write back with
// the same value: integers beyond 64 bits and decimals with more digits than
// a double keeps are read as the nearest double.
class InexactNumberFinder : public nlohmann::json_sax<SettingsJson> {
 public:
  std::string found;

  bool number_float(number_float_t value, const string_t& text) override {
    if (found.empty() && CanonicalDecimal(SettingsJson(value).dump()) != CanonicalDecimal(text)) {
      found = text;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// The file a settings path names, through any symbolic links: dotfile
// managers link the settings into place, and the link must keep working.
Result<std::string> FinalTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return Fail(ErrnoError("follow symbolic link " + path, errno));
  }
  return std::string(resolved);
}

}  // namespace

tiderun::Status CheckNumbersKept(std::string_view text, const std::string& path) {
  if (auto st = CheckJsonLimits(text); !st) return st;
  InexactNumberFinder finder;
  (void)SettingsJson::sax_parse(text, &finder);
  if (!finder.found.empty()) {
    return Fail("settings file " + path + " holds a number that cannot be written back exactly (" +
                finder.found + "); leaving it unchanged");
  }
  return {};
}

const std::vector<std::string>& DefaultEvents() {
  static const std::vector<std::string> events = {
      "SessionStart",      "UserPromptSubmit", "PreToolUse",   "PostToolUse", "PostToolUseFailure",
      "PermissionRequest", "PermissionDenied", "Notification", "Stop",        "StopFailure",
      "SessionEnd"};
  return events;
}

const std::vector<std::string>& CodexEvents() {
  static const std::vector<std::string> events = {
      "SessionStart",  "UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest",
      "SubagentStart", "SubagentStop",     "Stop",       "Interrupt",   "SessionEnd"};
  return events;
}

std::string MatcherFor(std::string_view event) {
  if (event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure" ||
      event == "PermissionDenied") {
    return "*";
  }
  if (event == "Notification") return "idle_prompt|agent_needs_input|agent_completed";
  return "";
}

const std::vector<std::string>& Manager::EventList() const {
  return Events.empty() ? DefaultEvents() : Events;
}

std::string Manager::command() const {
  std::string command = ScriptCommand(ScriptPath);
  if (!AgentArgument.empty()) command += " " + AgentArgument;
  return command;
}

Result<SettingsJson> Manager::readSettings() const {
  auto data = ReadFile(SettingsPath);
  if (!data) {
    if (Missing(data.error())) return SettingsJson::object();
    return Fail(data.error());
  }
  return ParseSettings(*data);
}

tiderun::Status Manager::writeSettings(const SettingsJson& settings) const {
  // What was read is what gets rewritten; a number it would change means the
  // file stays exactly as the user wrote it.
  if (auto data = ReadFile(SettingsPath)) {
    if (auto st = CheckNumbersKept(*data, SettingsPath); !st) return st;
  }
  return writeFileAtomic(SettingsPath, EncodeSettings(settings));
}

tiderun::Status Manager::backupOnce() const {
  struct stat st;
  if (lstat(BackupPath().c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(ErrnoError("inspect " + BackupPath(), errno));
  auto data = ReadFile(SettingsPath);
  if (!data) {
    if (Missing(data.error())) return {};
    return Fail(data.error());
  }
  return writeFileAtomic(BackupPath(), *data);
}

Result<bool> Manager::Status() const {
  auto settings = readSettings();
  if (!settings) return Fail(settings.error());
  auto hooks = settings->find("hooks");
  if (hooks == settings->end() || !hooks->is_object()) return false;
  for (const auto& [event, list] : hooks->items()) {
    if (list.is_array() && containsCommand(list, ScriptPath)) return true;
  }
  return false;
}

tiderun::Status Manager::Enable() const {
  if (auto st = SecureMkdirAll(DirName(ScriptPath)); !st) return st;
  if (auto st = WriteFileAtomic(ScriptPath, Script, 0700); !st) return st;

  auto settings = readSettings();
  if (!settings) return Fail(settings.error());
  // A file that cannot be rewritten faithfully gets no backup either.
  if (auto data = ReadFile(SettingsPath)) {
    if (auto st = CheckNumbersKept(*data, SettingsPath); !st) return st;
  }
  if (auto st = backupOnce(); !st) return st;

  SettingsJson hooks = SettingsJson::object();
  if (auto found = settings->find("hooks"); found != settings->end() && found->is_object()) {
    hooks = *found;
  }
  const auto& events = EventList();
  auto registers = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  SettingsJson cleaned = SettingsJson::object();
  for (const auto& [event, value] : hooks.items()) {
    if (!value.is_array()) {
      cleaned[event] = value;
      continue;
    }
    SettingsJson kept = withoutOwnEntries(value, ScriptPath);
    if (kept.empty() && !registers(event)) continue;
    cleaned[event] = std::move(kept);
  }
  for (const auto& event : events) {
    SettingsJson hook = {{"type", "command"}, {"command", command()}};
    if (EnableApproval && event == "PermissionRequest") {
      // The approval command waits for the phone; the agent must wait longer.
      hook["command"] = ScriptCommand(ScriptPath) + " approval";
      hook["timeout"] = 120;
    }
    SettingsJson group = {{"hooks", SettingsJson::array({hook})}};
    if (std::string matcher = MatcherFor(event); !matcher.empty()) group["matcher"] = matcher;
    SettingsJson& list = cleaned[event];
    // A non-list value under one of our events cannot take an entry; ours
    // replaces it, as the user's entries there could never have run.
    if (!list.is_array()) list = SettingsJson::array();
    list.push_back(std::move(group));
  }
  (*settings)["hooks"] = std::move(cleaned);
  return writeSettings(*settings);
}

tiderun::Status Manager::Disable() const {
  auto settings = readSettings();
  if (!settings) return Fail(settings.error());
  if (auto found = settings->find("hooks"); found != settings->end() && found->is_object()) {
    SettingsJson cleaned = SettingsJson::object();
    for (const auto& [event, value] : found->items()) {
      if (!value.is_array()) {
        cleaned[event] = value;
        continue;
      }
      SettingsJson kept = withoutOwnEntries(value, ScriptPath);
      if (!kept.empty()) cleaned[event] = std::move(kept);
    }
    if (cleaned.empty()) {
      settings->erase("hooks");
    } else {
      *found = std::move(cleaned);
    }
  }

  // When the user changed nothing else, their file comes back exactly.
  if (auto backup = ReadFile(BackupPath())) {
    auto before = ParseSettings(*backup);
    if (before && *before == *settings) {
      if (auto st = writeFileAtomic(SettingsPath, *backup); !st) return st;
      (void)RemoveFile(BackupPath());
      (void)RemoveFile(ScriptPath);
      return {};
    }
  }
  if (auto st = writeSettings(*settings); !st) return st;
  return RemoveFile(ScriptPath);
}

tiderun::Status Manager::RefreshScript() const {
  auto installed = Status();
  if (!installed) return Fail(installed.error());
  if (!*installed) return {};
  if (auto st = SecureMkdirAll(DirName(ScriptPath)); !st) return st;
  return WriteFileAtomic(ScriptPath, Script, 0700);
}

tiderun::Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  // Only what is missing is created, each level private; existing levels are
  // the user's and stay as they are.
  std::string dir = DirName(path);
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string level = dir.substr(0, slash);
    if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("create directory " + level, errno));
    }
    if (slash == std::string::npos) break;
  }
  // An existing file is replaced where it really is, keeping its mode.
  auto target = FinalTarget(path);
  if (!target) return Fail(target.error());
  mode_t mode = 0600;
  struct stat st;
  if (stat(target->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(*target + " is not a regular file");
    mode = st.st_mode & 07777;
  }
  return WriteFileAtomic(*target, bytes, mode);
}

bool IsOwnEntry(const SettingsJson& group, const std::string& script_path) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& hook : *hooks) {
    if (!hook.is_object()) continue;
    auto command = hook.find("command");
    if (command != hook.end() && command->is_string() &&
        MentionsScript(command->get<std::string>(), script_path)) {
      return true;
    }
  }
  return false;
}

SettingsJson withoutOwnEntries(const SettingsJson& list, const std::string& script_path) {
  SettingsJson kept = SettingsJson::array();
  for (const auto& group : list) {
    if (!IsOwnEntry(group, script_path)) kept.push_back(group);
  }
  return kept;
}

bool containsCommand(const SettingsJson& list, const std::string& script_path) {
  for (const auto& group : list) {
    if (IsOwnEntry(group, script_path)) return true;
  }
  return false;
}

std::string EncodeSettings(const SettingsJson& settings) {
  std::string text = settings.dump(2, ' ', false, SettingsJson::error_handler_t::replace);
  // <, > and & occur only inside strings, so escaping them everywhere in the
  // text keeps it the same JSON value.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

std::optional<Manager> ClaudeManager(const std::string& home, const std::string& state_root) {
  if (home.empty()) return std::nullopt;
  return Manager{.SettingsPath = JoinPath(home, ".claude", "settings.json"),
                 .ScriptPath = JoinPath(state_root, "hooks", "claude-hook.sh"),
                 .Script = HookScript(state_root)};
}

std::optional<Manager> CodexManager(const std::string& home, const std::string& state_root) {
  if (home.empty()) return std::nullopt;
  return Manager{.SettingsPath = JoinPath(home, ".codex", "hooks.json"),
                 .ScriptPath = JoinPath(state_root, "hooks", "codex-hook.sh"),
                 .Script = HookScript(state_root),
                 .AgentArgument = "codex",
                 .Events = CodexEvents()};
}

std::string PreferencePath(const std::string& state_root) {
  return JoinPath(state_root, "hooks-preference.json");
}

HooksPreference readHooksPreference(const std::string& state_root) {
  auto data = ReadFile(PreferencePath(state_root));
  if (!data) return {};
  auto parsed = ParseJson(*data);
  if (!parsed) return {};
  HooksPreference p;
  JsonReader reader(*parsed, /*null_ok=*/true);
  reader.Bool("initialized", p.initialized)
      .Int("schemaVersion", p.schemaVersion)
      .Bool("claudeDisabled", p.claudeDisabled)
      .Bool("codexDisabled", p.codexDisabled);
  if (!reader.ok()) return {};
  return p;
}

void writeHooksPreference(const std::string& state_root, const HooksPreference& preference) {
  Json j = Json::object();
  j["initialized"] = preference.initialized;
  if (preference.schemaVersion != 0) j["schemaVersion"] = preference.schemaVersion;
  j["claudeDisabled"] = preference.claudeDisabled;
  j["codexDisabled"] = preference.codexDisabled;
  std::string text = DumpJsonIndented(j, 2);
  std::string path = PreferencePath(state_root);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)fchmod(fd, 0600);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

void setHooksPreference(const std::string& state_root, std::string_view agent, bool disabled) {
  HooksPreference p = readHooksPreference(state_root);
  p.initialized = true;
  if (agent == "codex") {
    p.codexDisabled = disabled;
  } else {
    p.claudeDisabled = disabled;
  }
  writeHooksPreference(state_root, p);
}

void BootstrapAgentHooks(const Manager* claude, const Manager* codex,
                         const std::string& state_root) {
  HooksPreference p = readHooksPreference(state_root);
  if (!p.initialized) {
    // First run: both agents report until the user turns one off.
    if (claude) {
      if (auto st = claude->Enable(); !st) {
        Logf("enable claude hooks: %s", st.error().text().c_str());
      }
    }
    if (codex) {
      if (auto st = codex->Enable(); !st) Logf("enable codex hooks: %s", st.error().text().c_str());
    }
    p.initialized = true;
    p.schemaVersion = kHooksSchemaVersion;
    writeHooksPreference(state_root, p);
    return;
  }
  bool migrate = p.schemaVersion < kHooksSchemaVersion;
  struct Agent {
    const char* name;
    const Manager* manager;
    bool disabled;
  };
  for (const Agent& a :
       {Agent{"claude", claude, p.claudeDisabled}, Agent{"codex", codex, p.codexDisabled}}) {
    if (a.disabled || a.manager == nullptr) continue;
    // Entries the user removed by hand stay removed.
    auto installed = a.manager->Status();
    if (!installed || !*installed) continue;
    if (migrate) {
      if (auto st = a.manager->Enable(); !st) {
        Logf("migrate %s hooks: %s", a.name, st.error().text().c_str());
      }
    } else if (auto st = a.manager->RefreshScript(); !st) {
      Logf("refresh %s hooks: %s", a.name, st.error().text().c_str());
    }
  }
  if (migrate) {
    p.schemaVersion = kHooksSchemaVersion;
    writeHooksPreference(state_root, p);
  }
}

}  // namespace tiderun::agents
