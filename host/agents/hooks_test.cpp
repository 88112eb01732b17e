// The hook installation against settings files in a temporary home.
#include "host/agents/hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/agents/script.h"
#include "base/files.h"
#include "base/process.h"
#include "testing/wait.h"

namespace tiderun::agents {
namespace {

using namespace std::chrono_literals;

class HooksTest : public ::testing::Test {
 protected:
  // The state root has a space in its name, so the commands and script paths built from it in
  // these tests depend on correct quoting. The home is a separate directory beside it.
  void SetUp() override {
    root_ = tmp_.Join("state root");
    home_ = tmp_.Join("home");
    ASSERT_TRUE(SecureMkdirAll(root_));
    ASSERT_TRUE(SecureMkdirAll(home_));
    // Both factories return an optional, which is empty for an empty home. With the home set just
    // above, dereferencing is valid. The managers are plain values, so a test may change a copy's
    // fields without touching the fixture's.
    claude_ = *ClaudeManager(home_, root_);
    codex_ = *CodexManager(home_, root_);
  }

  // Goes through writeFileAtomic, which creates a missing parent directory, so tests need not make
  // .claude or .codex first. A failed ASSERT here leaves only this helper; the calling test
  // carries on.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(path, text));
  }
  // The placeholder text lets a comparison against an absent file fail with a readable message
  // instead of dereferencing an error.
  std::string Read(const std::string& path) {
    auto data = ReadFile(path);
    return data ? *data : "<missing>";
  }
  // access follows symbolic links, so a link whose target is gone counts as not existing.
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  SettingsJson Settings(const Manager& m) { return SettingsJson::parse(Read(m.SettingsPath)); }

  // Our groups under each event.
  std::map<std::string, int> OwnCounts(const Manager& m) {
    // Adding 0 for a group that is not ours still creates the event's key. An event holding only
    // user groups therefore appears with count 0, while an event with an empty list does not
    // appear.
    std::map<std::string, int> counts;
    SettingsJson settings = Settings(m);
    for (const auto& [event, list] : settings["hooks"].items()) {
      for (const auto& g : list) counts[event] += IsOwnEntry(g, m.ScriptPath) ? 1 : 0;
    }
    return counts;
  }

  TempDir tmp_;
  std::string root_, home_;
  Manager claude_, codex_;
};

// The layout differs from what EncodeSettings writes: "model" precedes "hooks" and the indentation
// is uneven. A restored backup can thus be told from a file that was merely decoded and written
// again. "Custom" is an event the manager does not register.
const char kUserSettings[] =
    R"({"model": "opus",
  "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit <a> & b"}]}],
            "Custom": [{"hooks": [{"type": "command", "command": "mine"}]}]}
}
)";

TEST_F(HooksTest, CommandRunsTheScriptOrSucceedsSilently) {
  EXPECT_EQ(claude_.command(), "/bin/sh -c 'test -x \"" + root_ +
                                   "/hooks/claude-hook.sh\" && exec /bin/sh \"" + root_ +
                                   "/hooks/claude-hook.sh\" || exit 0'");
  EXPECT_EQ(codex_.command(), "/bin/sh -c 'test -x \"" + root_ +
                                  "/hooks/codex-hook.sh\" && exec /bin/sh \"" + root_ +
                                  "/hooks/codex-hook.sh\" || exit 0' codex");
  EXPECT_EQ(claude_.SettingsPath, home_ + "/.claude/settings.json");
  EXPECT_EQ(codex_.SettingsPath, home_ + "/.codex/hooks.json");
  // An empty home gives no manager at all, rather than one whose paths would start at the file
  // system root.
  EXPECT_FALSE(ClaudeManager("", root_));
  EXPECT_FALSE(CodexManager("", root_));
}

// A state root whose name the shell would otherwise interpret: the command
// still runs exactly our script, and our entries are still recognised.
TEST_F(HooksTest, CommandQuotesAnAwkwardScriptPath) {
  // The path passes through two shells: the outer one strips the single quotes, the inner one
  // reads the double-quoted script path. The apostrophe would end the outer quoting, and the
  // dollar sign, backticks and double quotes would act in the inner one.
  std::string odd = tmp_.Join("it's $(touch pwned) `x` \"q\"");
  ASSERT_TRUE(SecureMkdirAll(odd));
  Manager m = *ClaudeManager(home_, odd);
  std::string marker = tmp_.Join("ran");
  // Replacing the script's text with a touch of a marker file makes it visible whether the script
  // itself ran; an exit code of 0 alone would not, since a missing script gives that too.
  m.Script = "touch " + ShellQuote(marker) + "\n";
  ASSERT_TRUE(m.Enable());
  EXPECT_EQ(OwnCounts(m)["Stop"], 1);
  // Running inside the temporary directory means that an expanded "touch pwned" would leave its
  // file exactly where the check below looks.
  auto ran = tiderun::Run(Context::Background(),
                          {.path = "/bin/sh", .args = {"-c", m.command()}, .dir = tmp_.path()});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_TRUE(Exists(marker));
  EXPECT_FALSE(Exists(tmp_.Join("pwned")));
  ASSERT_TRUE(m.Enable());  // recognised: still one group
  EXPECT_EQ(OwnCounts(m)["Stop"], 1);
  // A missing script is a silent success.
  ASSERT_TRUE(m.Disable());
  // Disable has removed the script, so "test -x" fails and the command falls through to "exit 0".
  ran = tiderun::Run(Context::Background(), {.path = "/bin/sh", .args = {"-c", m.command()}});
  EXPECT_EQ(ran->exit_code, 0);
}

TEST_F(HooksTest, EnableTwiceKeepsOneOwnGroupAfterTheUsers) {
  Write(claude_.SettingsPath, kUserSettings);
  ASSERT_TRUE(claude_.Enable());
  // The second call has to drop the groups written by the first before appending, or each event
  // would end up with two of ours.
  ASSERT_TRUE(claude_.Enable());
  SettingsJson s = Settings(claude_);
  EXPECT_EQ(s["model"], "opus");
  const auto& pre = s["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0]["matcher"], "Bash");
  // The extra braces around the inner object make "hooks" a list with one element; without them
  // nlohmann::json would build a plain object.
  EXPECT_EQ(pre[1],
            (SettingsJson{{"matcher", "*"},
                          {"hooks", {{{"type", "command"}, {"command", claude_.command()}}}}}));
  EXPECT_EQ(s["hooks"]["Custom"].size(), 1u);
  // Index 0 is ours here because the user's file has no Notification groups to come before it.
  EXPECT_EQ(s["hooks"]["Notification"][0]["matcher"],
            "idle_prompt|agent_needs_input|agent_completed");
  EXPECT_FALSE(s["hooks"]["Stop"][0].contains("matcher"));
  std::map<std::string, int> want;
  for (const auto& e : DefaultEvents()) want[e] = 1;
  // The user's group under "Custom" is carried over and the manager adds nothing there, so
  // OwnCounts reports the event with 0.
  want["Custom"] = 0;
  EXPECT_EQ(OwnCounts(claude_), want);
  EXPECT_EQ(*claude_.Status(), true);

  // Sorted keys, two spaces, the three escapes, a final newline.
  std::string text = Read(claude_.SettingsPath);
  // The first 15 characters cover the opening brace, the two-space indent and the "hooks" line.
  // That member now comes first because keys are sorted, although the user's file began with
  // "model".
  EXPECT_EQ(text.substr(0, 15), "{\n  \"hooks\": {\n");
  EXPECT_NE(text.find("audit \\u003ca\\u003e \\u0026 b"), std::string::npos);
  EXPECT_LT(text.find("\"hooks\""), text.find("\"model\""));
  EXPECT_EQ(text.back(), '\n');
  // After two Enable calls the backup must still hold the user's text. A second copy would have
  // saved a file that already contains our entries.
  EXPECT_EQ(Read(claude_.BackupPath()), kUserSettings);
  struct stat st;
  ASSERT_EQ(stat(claude_.ScriptPath.c_str(), &st), 0);
  // The owner's execute bit matters: the command tests the script with "test -x" and would
  // otherwise skip it silently.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Read(claude_.ScriptPath), HookScript(root_));
}

// Apart from our entries nothing changed, so Disable puts back the backup's bytes instead of
// encoding the remaining value, which would lose the user's formatting. The used backup and the
// script go away with it.
TEST_F(HooksTest, DisableRestoresTheUsersFileByteForByte) {
  Write(claude_.SettingsPath, kUserSettings);
  ASSERT_TRUE(claude_.Enable());
  ASSERT_TRUE(claude_.Disable());
  EXPECT_EQ(Read(claude_.SettingsPath), kUserSettings);
  EXPECT_FALSE(Exists(claude_.BackupPath()));
  EXPECT_FALSE(Exists(claude_.ScriptPath));
  EXPECT_EQ(*claude_.Status(), false);
}

TEST_F(HooksTest, EditedSettingsKeepTheEditsAndTheBackup) {
  Write(claude_.SettingsPath, kUserSettings);
  ASSERT_TRUE(claude_.Enable());
  SettingsJson edited = Settings(claude_);
  edited["theme"] = "dark";
  // A user hook that merely mentions our script counts as ours.
  edited["hooks"]["Custom"].push_back(
      {{"hooks", {{{"type", "command"}, {"command", "echo " + claude_.ScriptPath}}}}});
  // dump() writes compact text, so the file also differs in layout from what Enable wrote; the
  // outcome must depend on the values.
  Write(claude_.SettingsPath, edited.dump());
  ASSERT_TRUE(claude_.Disable());
  SettingsJson want = SettingsJson::parse(kUserSettings);
  want["theme"] = "dark";
  // The added theme rules out restoring the backup, so only our groups are taken out. Equality
  // with the user's value also shows that events left without groups, such as Stop, are removed
  // rather than kept as empty lists.
  EXPECT_EQ(Settings(claude_), want);
  EXPECT_EQ(Read(claude_.BackupPath()), kUserSettings);
  EXPECT_FALSE(Exists(claude_.ScriptPath));
}

TEST_F(HooksTest, WithoutASettingsFile) {
  ASSERT_TRUE(codex_.Enable());
  // There was no settings file to copy, so no backup appears, and Disable has nothing to restore.
  // It writes the remaining value, an empty object without a "hooks" member, and does not delete
  // the file.
  EXPECT_FALSE(Exists(codex_.BackupPath()));
  std::map<std::string, int> want;
  for (const auto& e : CodexEvents()) want[e] = 1;
  EXPECT_EQ(OwnCounts(codex_), want);
  ASSERT_TRUE(codex_.Disable());
  EXPECT_EQ(Read(codex_.SettingsPath), "{}\n");
  EXPECT_FALSE(Exists(codex_.ScriptPath));
}

TEST_F(HooksTest, AHooksListIsReplacedOnEnableAndLeftOnDisable) {
  Write(claude_.SettingsPath, R"({"hooks": [1, "x"]})");
  ASSERT_TRUE(claude_.Enable());
  EXPECT_TRUE(Settings(claude_)["hooks"].is_object());
  // The user's list is put back so that Disable meets a "hooks" value that is not an object. It
  // holds no entries of ours and must survive with its value intact.
  Write(claude_.SettingsPath, R"({"hooks": [1, "x"]})");
  ASSERT_TRUE(claude_.Disable());
  EXPECT_EQ(Settings(claude_)["hooks"], SettingsJson::parse(R"([1, "x"])"));
}

TEST_F(HooksTest, AFileThatIsNotAnObjectStaysUntouched) {
  for (const Manager* m : {&claude_, &codex_}) {
    // This text is a well-formed object, so it is its 200000 nested lists that must lead to an
    // ordinary parse error rather than exhaust the stack.
    const std::string deep = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    for (const std::string& text :
         {std::string("[1, 2]"), std::string("{\"hooks\": "), std::string("\"text\""), std::string("12"), deep}) {
      SCOPED_TRACE(text.substr(0, 20));
      Write(m->SettingsPath, text);
      auto status = m->Status();
      ASSERT_FALSE(status);
      // Both changing operations have to fail while reading, before a backup or a new file is
      // written. The message names Claude for the Codex manager as well.
      for (const Error& e : {m->Enable().error(), m->Disable().error(), status.error()}) {
        EXPECT_TRUE(e.text().starts_with("parse Claude settings: ")) << e.text();
      }
      EXPECT_EQ(Read(m->SettingsPath), text);
      EXPECT_FALSE(Exists(m->BackupPath()));
    }
  }
  // Blank and null read as an empty object.
  for (const char* text : {"", "  \n", "null"}) {
    Write(claude_.SettingsPath, text);
    EXPECT_EQ(*claude_.readSettings(), SettingsJson::object());
  }
}

TEST_F(HooksTest, ALinkedSettingsFileIsWrittenThroughAndKeepsItsMode) {
  // Dotfile managers link the settings into place.
  std::string dotfiles = tmp_.Join("dotfiles");
  ASSERT_TRUE(SecureMkdirAll(dotfiles));
  std::string target = JoinPath(dotfiles, "claude-settings.json");
  // Mode 0644 differs from the 0600 given to new files, so a replacement that forgot the existing
  // mode would show.
  ASSERT_TRUE(WriteFileAtomic(target, kUserSettings, 0644));
  ASSERT_TRUE(SecureMkdirAll(DirName(claude_.SettingsPath)));
  // A relative link resolves from the directory that holds it, here home/.claude, so two steps up
  // lead to the temporary directory that contains dotfiles.
  ASSERT_EQ(symlink("../../dotfiles/claude-settings.json", claude_.SettingsPath.c_str()), 0);
  // lstat examines the link itself and stat the file behind it. Together they show that the rename
  // replaced the target and not the link.
  auto link_and_mode = [&] {
    struct stat st;
    EXPECT_EQ(lstat(claude_.SettingsPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  };

  auto enabled = claude_.Enable();
  ASSERT_TRUE(enabled) << enabled.error().text();
  link_and_mode();
  EXPECT_EQ(OwnCounts(claude_)["Stop"], 1);
  EXPECT_NE(Read(target).find("claude-hook.sh"), std::string::npos);

  ASSERT_TRUE(claude_.Disable());
  link_and_mode();
  EXPECT_EQ(Read(target), kUserSettings);

  // A link to nowhere is refused rather than replaced by a file.
  ASSERT_EQ(unlink(target.c_str()), 0);
  auto dangling = claude_.Enable();
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().text().starts_with("follow symbolic link " + claude_.SettingsPath))
      << dangling.error().text();
  struct stat st;
  EXPECT_EQ(lstat(claude_.SettingsPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(HooksTest, NumbersThatWouldChangeLeaveTheFileAlone) {
  // The first number exceeds 64 bits, the second has more digits than a double keeps, and 1e-400
  // would become 0. In the last row both integers are the exact 64-bit limits, and -2.50 or 1.5E+3
  // may change spelling but not value.
  struct Case {
    std::string text, number;  // empty number: rewritten
  } cases[] = {
      {R"({"big": 12345678901234567890123})", "12345678901234567890123"},
      {R"({"x": [1, {"pi": 3.14159265358979323846264}]})", "3.14159265358979323846264"},
      {R"({"tiny": 1e-400})", "1e-400"},
      {R"({"ok": [0.1, 1e5, -2.50, 18446744073709551615, -9223372036854775808, 1.5E+3]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(claude_.SettingsPath, c.text);
    auto enabled = claude_.Enable();
    if (c.number.empty()) {
      ASSERT_TRUE(enabled) << enabled.error().text();
      SettingsJson want = SettingsJson::parse(c.text);
      EXPECT_EQ(Settings(claude_)["ok"], want["ok"]);
      ASSERT_TRUE(claude_.Disable());
      // Restoring the backup also brings back the original spellings, such as -2.50, which the
      // rewritten file need not keep.
      EXPECT_EQ(Read(claude_.SettingsPath), c.text);
      continue;
    }
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text(), "settings file " + claude_.SettingsPath +
                                          " holds a number that cannot be written back exactly (" +
                                          c.number + "); leaving it unchanged");
    EXPECT_EQ(Read(claude_.SettingsPath), c.text);
    EXPECT_FALSE(Exists(claude_.BackupPath()));
  }
}

TEST_F(HooksTest, ASettingsPathThatIsNoFileIsRefusedWithoutWaiting) {
  ASSERT_TRUE(SecureMkdirAll(DirName(claude_.SettingsPath)));
  ASSERT_EQ(mkfifo(claude_.SettingsPath.c_str(), 0600), 0);
  // Should reading wait for a writer, writers turn up after a while, so the
  // test fails instead of hanging.
  std::atomic<bool> returned{false};
  std::thread unblock([&] {
    tiderun::testing::WaitFor([&] { return returned.load(); }, 3000ms);
    while (!returned) {
      int fd = open(claude_.SettingsPath.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto status = claude_.Status();
  auto enabled = claude_.Enable();
  returned = true;
  unblock.join();
  const std::string want = claude_.SettingsPath + " is not a regular file";
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), want);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text(), want);
  struct stat st;
  ASSERT_EQ(lstat(claude_.SettingsPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(HooksTest, FirstRunInstallsBothAndRecordsThePreference) {
  BootstrapAgentHooks(&claude_, &codex_, root_);
  EXPECT_TRUE(*claude_.Status());
  EXPECT_TRUE(*codex_.Status());
  // Compared as text to pin the member order, the indentation and the missing final newline.
  EXPECT_EQ(Read(PreferencePath(root_)),
            "{\n  \"initialized\": true,\n  \"schemaVersion\": 2,\n  \"claudeDisabled\": false,\n"
            "  \"codexDisabled\": false\n}");
  struct stat st;
  ASSERT_EQ(stat(PreferencePath(root_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Later starts leave alone what the user removed and refresh the rest.
  ASSERT_TRUE(codex_.Disable());
  // Codex was switched off through its manager alone, so the preference still says it is wanted.
  // The second start must go by the absence of its entries, while Claude's outdated script is
  // replaced.
  Write(claude_.ScriptPath, "old");
  BootstrapAgentHooks(&claude_, &codex_, root_);
  EXPECT_FALSE(*codex_.Status());
  EXPECT_EQ(Read(claude_.ScriptPath), HookScript(root_));
}

TEST_F(HooksTest, MigrationLeavesADisabledAgentAlone) {
  // Entries of the older layout: one group under an event no longer used.
  SettingsJson old_layout = {
      {"hooks", {{"Legacy", {{{"hooks", {{{"type", "command"}, {"command", "x"}}}}}}}}}};
  SettingsJson claude_old = old_layout;
  // Mentioning the script path is what makes the group ours; the rest of the command does not have
  // to match the current form.
  claude_old["hooks"]["Legacy"][0]["hooks"][0]["command"] = "/bin/sh " + claude_.ScriptPath;
  SettingsJson codex_old = old_layout;
  codex_old["hooks"]["Legacy"][0]["hooks"][0]["command"] = "/bin/sh " + codex_.ScriptPath;
  Write(claude_.SettingsPath, claude_old.dump());
  Write(codex_.SettingsPath, codex_old.dump());
  // Without a schemaVersion member the version reads as 0, below the current 2, which makes this
  // start a migration.
  Write(PreferencePath(root_), R"({"initialized": true, "claudeDisabled": true})");

  BootstrapAgentHooks(&claude_, &codex_, root_);
  // The compact text must be unchanged, since even a rewrite with equal values would have
  // introduced indentation.
  EXPECT_EQ(Read(claude_.SettingsPath), claude_old.dump());
  SettingsJson migrated = Settings(codex_);
  // Cleaning up covers events outside the manager's own list, or the old group would keep running
  // beside the new ones.
  EXPECT_FALSE(migrated["hooks"].contains("Legacy"));
  std::map<std::string, int> want;
  for (const auto& e : CodexEvents()) want[e] = 1;
  EXPECT_EQ(OwnCounts(codex_), want);
  // The new version is recorded although Claude was skipped, and its disabled flag is kept.
  EXPECT_EQ(readHooksPreference(root_),
            (HooksPreference{.initialized = true, .schemaVersion = 2, .claudeDisabled = true}));
}

TEST_F(HooksTest, PreferenceReadsDefaultsWhenUnreadable) {
  EXPECT_EQ(readHooksPreference(root_), HooksPreference{});
  Write(PreferencePath(root_), "{not json");
  EXPECT_EQ(readHooksPreference(root_), HooksPreference{});
  // Valid JSON with a member of the wrong type also falls back to the defaults; "yes" is not taken
  // as true.
  Write(PreferencePath(root_), R"({"initialized": "yes"})");
  EXPECT_EQ(readHooksPreference(root_), HooksPreference{});
  // The switch starts from the defaults when the file cannot be decoded and replaces it with a
  // valid one. schemaVersion stays 0, because a switch does not record a layout version.
  setHooksPreference(root_, "codex", true);
  EXPECT_EQ(readHooksPreference(root_),
            (HooksPreference{.initialized = true, .codexDisabled = true}));
}

}  // namespace
}  // namespace tiderun::agents
