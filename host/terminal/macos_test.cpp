/*
 * Checks the desktop layer in two steps. The script builders and the lsappinfo parser are pure
 * functions, so their results are compared as exact text. MacDesktop is then driven through
 * runners that record each command and play back a prepared result, so those tests need neither a
 * Mac nor a terminal application. Discovery works on temporary directories that take the place of
 * the system root and the home directory. Error and note texts are compared whole, so a change of
 * wording in the implementation has to be made here too.
 */
#include "host/terminal/macos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "host/terminal/apps.h"
#include "host/tmux/tmux_testing.h"
#include "testing/env.h"

namespace tiderun::terminal {
namespace {

using namespace std::chrono_literals;
using tmux::testing::FakeRunner;

const Context kBg = Context::Background();

// Builds the expected script text the way the builders promise it: a line feed goes before each
// line but the first, so {"a", "b"} gives "a\nb" with none at the end. A builder that ended its
// script with a line feed would fail every whole-script comparison.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// MakeApp judges by the path text alone: a non-empty path gives an installed record, an empty one
// a record marked "not-installed". The bundle path here therefore need not exist on the machine
// running the tests.
App Installed(const std::string& bundle_id) { return MakeApp(bundle_id, "/Applications/x.app"); }
App Missing(const std::string& bundle_id) { return MakeApp(bundle_id, ""); }

// A process that ran to its end with this exit status and output. A process that timed out or
// never started has to be described differently, as LaunchFailures does.
RunResult Exit(int code, std::string out = "") {
  RunResult r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

// The order of the identifiers is part of the contract: DiscoverUnder returns its records in the
// same order, and the tests below pick applications by index, with 0 for Terminal.app, 1 for
// Ghostty and 2 for iTerm2.
TEST(AppsTest, RecordsInFixedOrder) {
  struct Case {
    std::string id, name, adapter;
  };
  const std::vector<Case> cases = {
      {"com.apple.Terminal", "Terminal.app", "terminal-applescript"},
      {"com.mitchellh.ghostty", "Ghostty", "ghostty-applescript"},
      {"com.googlecode.iterm2", "iTerm2", "iterm2-applescript"},
  };
  ASSERT_EQ(SupportedBundleIDs().size(), cases.size());
  // Each identifier is built twice, with and without a path. Only the installed flag and the
  // status may differ between the two records; name and adapter stay filled in for a missing
  // application, so that it can still be named in messages.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(SupportedBundleIDs()[i], cases[i].id);
    App app = MakeApp(cases[i].id, "/p");
    EXPECT_EQ(app.terminal,
              (model::Terminal{cases[i].id, cases[i].name, true, cases[i].adapter, "implemented"}));
    EXPECT_EQ(app.Path, "/p");
    App missing = MakeApp(cases[i].id, "");
    EXPECT_EQ(missing.terminal, (model::Terminal{cases[i].id, cases[i].name, false,
                                                 cases[i].adapter, "not-installed"}));
  }
}

// Runs discovery three times over the same growing pair of directories: empty, then with only less
// preferred places filled, then with the preferred places added. Nothing is removed between the
// runs, so the last one shows that the order of the candidates decides and not merely which of
// them exist.
TEST(DiscoverTest, FirstExistingDirectoryInOrder) {
  TempDir root;
  TempDir home;
  auto mkdir = [](const std::string& path) { std::filesystem::create_directories(path); };
  // Nothing installed.
  auto apps = DiscoverUnder(root.path(), home.path());
  // All three applications are reported even when none is installed. The size is asserted first
  // because the loop and the later checks index into the list.
  ASSERT_EQ(apps.size(), 3u);
  for (size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(apps[i].terminal.BundleID, SupportedBundleIDs()[i]);
    EXPECT_FALSE(apps[i].terminal.Installed);
    EXPECT_EQ(apps[i].terminal.AdapterStatus, "not-installed");
    EXPECT_EQ(apps[i].Path, "");
  }

  // Later candidates only; a plain file is not an installation; a symbolic
  // link to a directory is.
  mkdir(root.Join("Applications/Utilities/Terminal.app"));
  mkdir(home.Join("Applications/Ghostty.app"));
  // A regular file sits at a place searched before the home directory. Discovery has to pass over
  // it and go on to the next candidates, or iTerm2 would get this path instead of the link made
  // below.
  ASSERT_TRUE(WriteFileAtomic(root.Join("Applications/iTerm.app"), "x").has_value());
  mkdir(home.Join("elsewhere/iTerm2.app"));
  // The link's target lies outside the searched directories, so it can be found only through the
  // link. The expected Path further down is that of the link itself, not of its target.
  ASSERT_EQ(symlink(home.Join("elsewhere/iTerm2.app").c_str(),
                    home.Join("Applications/iTerm2.app").c_str()),
            0);
  apps = DiscoverUnder(root.path(), home.path());
  EXPECT_EQ(apps[0].Path, root.Join("Applications/Utilities/Terminal.app"));
  EXPECT_EQ(apps[1].Path, home.Join("Applications/Ghostty.app"));
  EXPECT_EQ(apps[2].Path, home.Join("Applications/iTerm2.app"));
  for (const auto& app : apps) {
    EXPECT_TRUE(app.terminal.Installed) << app.terminal.BundleID;
    EXPECT_EQ(app.terminal.AdapterStatus, "implemented");
  }

  // Earlier candidates win.
  mkdir(root.Join("System/Applications/Utilities/Terminal.app"));
  mkdir(root.Join("Applications/Ghostty.app"));
  mkdir(home.Join("Applications/iTerm.app"));
  // The places found before are still there. For iTerm2 the home directory now holds both
  // iTerm.app and the iTerm2.app link, and iTerm.app is expected because it is tried first; for
  // Ghostty the system directory goes before the home directory.
  apps = DiscoverUnder(root.path(), home.path());
  EXPECT_EQ(apps[0].Path, root.Join("System/Applications/Utilities/Terminal.app"));
  EXPECT_EQ(apps[1].Path, root.Join("Applications/Ghostty.app"));
  EXPECT_EQ(apps[2].Path, home.Join("Applications/iTerm.app"));

  // The home directory comes from HOME.
  tiderun::testing::ScopedEnv env{{"HOME", home.path().c_str()}};
  EXPECT_EQ(DiscoverMac()[2].Path, home.Join("Applications/iTerm.app"));
}

// An installed preferred application is taken without a note. With no preference the choice is
// Terminal.app, also without a note. A preference that is missing or unknown falls back to
// Terminal.app, and the note names the rejected identifier.
TEST(ChooseTest, Cases) {
  const App terminal = Installed(kTerminalBundleID);
  const App ghostty = Installed(kGhosttyBundleID);
  const App iterm = Installed(kITerm2BundleID);
  const std::vector<App> all = {terminal, ghostty, iterm};
  const std::vector<App> no_iterm = {terminal, ghostty, Missing(kITerm2BundleID)};
  // With Terminal.app missing there is no fallback. iTerm2 is chosen from this list only when it
  // is itself the preference; an empty preference is an error although iTerm2 is installed.
  const std::vector<App> only_iterm = {Missing(kTerminalBundleID), Missing(kGhosttyBundleID),
                                       iterm};
  struct Case {
    std::vector<App> apps;
    std::string preferred;
    std::string chosen;  // empty: an error
    std::string note;
  };
  const std::vector<Case> cases = {
      {all, "", kTerminalBundleID, ""},
      {all, kITerm2BundleID, kITerm2BundleID, ""},
      {all, kGhosttyBundleID, kGhosttyBundleID, ""},
      {all, kTerminalBundleID, kTerminalBundleID, ""},
      {no_iterm, kITerm2BundleID, kTerminalBundleID,
       "先前选择的终端 com.googlecode.iterm2 不可用，已回退到 Terminal.app"},
      {all, "org.example.unknown", kTerminalBundleID,
       "先前选择的终端 org.example.unknown 不可用，已回退到 Terminal.app"},
      {only_iterm, kITerm2BundleID, kITerm2BundleID, ""},
      {only_iterm, "", "", ""},
      {only_iterm, kTerminalBundleID, "", ""},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("preferred=" + c.preferred);
    auto choice = Choose(c.apps, c.preferred);
    // Every failing case shares one message about Terminal.app, whatever was preferred, since it
    // is the fallback that could not be used. The note column has no meaning for these rows.
    if (c.chosen.empty()) {
      ASSERT_FALSE(choice.has_value());
      EXPECT_EQ(choice.error().text(), "Terminal.app 不可用，无法创建托管终端");
      continue;
    }
    ASSERT_TRUE(choice.has_value()) << choice.error().text();
    EXPECT_EQ(choice->app.terminal.BundleID, c.chosen);
    EXPECT_EQ(choice->note, c.note);
  }
}

// Two spellings name the same device when they are equal after trimming blanks and dropping one
// leading "/dev/". Nothing left over means no device, which matches nothing, not even itself:
// "/dev/" against "/dev/" is false. Only one prefix goes, so "/dev/dev/ttys001" becomes
// "dev/ttys001" and differs from "ttys001".
TEST(SameTTYTest, Cases) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/dev/ttys001", "ttys001 ", true},
      {" ttys001", "/dev/ttys001", true},
      {"/dev/ttys001", "/dev/ttys002", false},
      {"/dev/", "/dev/", false},
      {"", "", false},
      {"  ", "/dev/", false},
      {"/dev/pts/3", "pts/3", true},
      {"ttys001", "", false},
      {"/dev/ttys001", "/dev/dev/ttys001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameTTY(c.a, c.b), c.same) << QuoteText(c.a) << " " << QuoteText(c.b);
  }
}

// For the input of a backslash and a quote, the backslash pass gives two backslashes and the
// quote, and the quote pass then adds one more, three backslashes and a quote in all. In the
// opposite order the backslash added for the quote would itself be doubled, and the quote would
// end the literal. Tabs, single quotes and non-ASCII text pass through unchanged.
TEST(AppleScriptStringTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},  // the backslash first, so the quote's backslash stays single
      {"a\nb\rc", "a\\nb\\rc"},
      {"tab\tstays", "tab\tstays"},
      {"'single' é", "'single' é"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(AppleScriptString(in), out) << in;
}

// Holds no backslash, double quote or line break, so AppleScriptString leaves it as it is and the
// expected scripts can paste it in directly. Commands that do need escaping are covered by
// CommandEscapingAndExec.
const std::string kAttach =
    "exec /usr/bin/env -u TMUX '/opt/tmux' -u -S '/s/tmux.sock' -f /dev/null attach-session -t "
    "'=tr_abc'";
// Skips the five characters of "exec ". It has to stay below kAttach, because constants of one
// source file are initialised in the order of their definitions.
const std::string kAttachNoExec = kAttach.substr(5);

TEST(AppleScriptTest, LaunchScripts) {
  struct Case {
    std::string bundle_id;
    std::vector<std::string> lines;
  };
  // The order of the lines matters. Terminal.app zooms "front window", which is the right one only
  // after "do script" has opened it. The other two keep the new window in targetWindow and work
  // from that variable, so they do not depend on which window is in front.
  const std::vector<Case> cases = {
      {kTerminalBundleID,
       {"tell application id \"com.apple.Terminal\"", "activate", "do script \"" + kAttach + "\"",
        "set zoomed of front window to true", "end tell"}},
      {kITerm2BundleID,
       {"tell application id \"com.googlecode.iterm2\"",
        "set targetWindow to create window with default profile command \"" + kAttachNoExec + "\"",
        "set zoomed of targetWindow to true", "activate", "end tell"}},
      {kGhosttyBundleID,
       {"tell application id \"com.mitchellh.ghostty\"",
        "set surfaceConfig to new surface configuration",
        "set command of surfaceConfig to \"" + kAttachNoExec + "\"",
        "set targetWindow to new window with configuration surfaceConfig",
        "set targetTab to selected tab of targetWindow",
        "set targetTerminal to focused terminal of targetTab",
        "perform action \"toggle_maximize\" on targetTerminal", "activate", "end tell"}},
  };
  for (const auto& c : cases) {
    auto script = AppleScript(Installed(c.bundle_id), kAttach);
    ASSERT_TRUE(script.has_value()) << script.error().text();
    EXPECT_EQ(*script, Join(c.lines)) << c.bundle_id;
  }
}

TEST(AppleScriptTest, CommandEscapingAndExec) {
  // The command holds a backslash followed by the letter n, not a line feed. Escaping doubles that
  // backslash and puts one before each double quote, while the single quotes stay. The command
  // therefore remains on one script line, which lets the test look for that line after splitting.
  const std::string command = "exec printf \"%s\\n\" 'a\\b'";
  const std::string escaped = "printf \\\"%s\\\\n\\\" 'a\\\\b'";
  struct Case {
    std::string bundle_id;
    std::string line;  // the line carrying the command
  };
  const std::vector<Case> cases = {
      {kTerminalBundleID, "do script \"exec " + escaped + "\""},
      {kITerm2BundleID,
       "set targetWindow to create window with default profile command \"" + escaped + "\""},
      {kGhosttyBundleID, "set command of surfaceConfig to \"" + escaped + "\""},
  };
  for (const auto& c : cases) {
    auto script = AppleScript(Installed(c.bundle_id), command);
    ASSERT_TRUE(script.has_value());
    auto lines = SplitLines(*script);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.bundle_id << "\n"
                                                                          << *script;
  }
  // A leading "exec " goes (when the command is longer than four characters);
  // other commands stay whole.
  const std::vector<std::pair<std::string, std::string>> exec_cases = {{"exec ", ""},
                                                                       {"exec", "exec"},
                                                                       {"exec x", "x"},
                                                                       {"execx y", "execx y"},
                                                                       {" exec x", " exec x"}};
  // The prefix counts only at the very start and with its space: "execx y" and " exec x" stay
  // whole. "exec " is accepted and leaves an empty command, because the check for an empty command
  // looks at the text as it was passed in.
  for (const auto& [in, out] : exec_cases) {
    auto script = AppleScript(Installed(kITerm2BundleID), in);
    ASSERT_TRUE(script.has_value());
    // Index 1 is the line after "tell application", which carries the command in the iTerm2
    // script.
    EXPECT_EQ(SplitLines(*script)[1],
              "set targetWindow to create window with default profile command \"" + out + "\"");
  }
}

// The unsupported application is given a path and so counts as installed. The refusal therefore
// comes from its identifier, and the message names it.
TEST(AppleScriptTest, Errors) {
  EXPECT_EQ(AppleScript(Installed(kTerminalBundleID), "").error().text(),
            "attach command is empty");
  EXPECT_EQ(AppleScript(MakeApp("org.example.term", "/x"), "x").error().text(),
            "unsupported terminal bundle: org.example.term");
  EXPECT_EQ(FocusScript(MakeApp("org.example.term", "/x"), "/dev/ttys001").error().text(),
            "unsupported terminal bundle: org.example.term");
}

TEST(FocusScriptTest, Scripts) {
  const std::string tty = "/dev/ttys004";
  struct Case {
    std::string bundle_id;
    std::vector<std::string> lines;
  };
  // The return inside the loops ends the script at the first match, so "missing" is reached only
  // when no terminal has the device. Focus tells the two outcomes apart by these words, so they
  // must change together with it. iTerm2 needs a third loop because the device belongs to a
  // session inside a tab.
  const std::vector<Case> cases = {
      {kTerminalBundleID,
       {"tell application id \"com.apple.Terminal\"", "repeat with w in windows",
        "repeat with t in tabs of w", "if tty of t is \"/dev/ttys004\" then",
        "set selected tab of w to t", "set index of w to 1", "activate", "return \"focused\"",
        "end if", "end repeat", "end repeat", "return \"missing\"", "end tell"}},
      {kITerm2BundleID,
       {"tell application id \"com.googlecode.iterm2\"", "repeat with w in windows",
        "repeat with t in tabs of w", "repeat with s in sessions of t",
        "if tty of s is \"/dev/ttys004\" then", "select w", "select t", "select s", "activate",
        "return \"focused\"", "end if", "end repeat", "end repeat", "end repeat",
        "return \"missing\"", "end tell"}},
      {kGhosttyBundleID,
       {"tell application id \"com.mitchellh.ghostty\"", "repeat with w in windows",
        "repeat with t in terminals of w", "if tty of t is \"/dev/ttys004\" then",
        "activate window w", "return \"focused\"", "end if", "end repeat", "end repeat",
        "return \"missing\"", "end tell"}},
  };
  for (const auto& c : cases) {
    auto script = FocusScript(Installed(c.bundle_id), tty);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, Join(c.lines)) << c.bundle_id;
  }
  // Index 3 is the comparison line. The quote in the device name must arrive escaped, or it would
  // end the string literal early.
  EXPECT_EQ(SplitLines(*FocusScript(Installed(kTerminalBundleID), "/dev/a\"b"))[3],
            "if tty of t is \"/dev/a\\\"b\" then");
}

TEST(CloseScriptTest, Scripts) {
  struct Case {
    std::string bundle_id;
    std::vector<std::string> lines;
  };
  // Unlike the focus scripts, these report nothing: a match ends with a bare return, and without
  // one the script simply runs to its end. A device that is no longer shown is therefore not an
  // error.
  const std::vector<Case> cases = {
      {kTerminalBundleID,
       {"tell application id \"com.apple.Terminal\"", "repeat with w in windows",
        "repeat with t in tabs of w", "if tty of t is \"/dev/ttys004\" then", "close w saving no",
        "return", "end if", "end repeat", "end repeat", "end tell"}},
      {kITerm2BundleID,
       {"tell application id \"com.googlecode.iterm2\"", "repeat with w in windows",
        "repeat with t in tabs of w", "repeat with s in sessions of t",
        "if tty of s is \"/dev/ttys004\" then", "close w", "return", "end if", "end repeat",
        "end repeat", "end repeat", "end tell"}},
      {kGhosttyBundleID,
       {"tell application id \"com.mitchellh.ghostty\"", "repeat with t in terminals",
        "if tty of t is \"/dev/ttys004\" then", "close t", "return", "end if", "end repeat",
        "end tell"}},
  };
  for (const auto& c : cases) {
    // All three spellings must give the same script, because the device is trimmed first and then
    // gains "/dev/" if it lacks it. A device of blanks only is empty after trimming and gives no
    // script, as checked below.
    for (const char* tty : {"/dev/ttys004", "ttys004", "  ttys004\n"}) {
      auto script = CloseScript(c.bundle_id, tty);
      ASSERT_TRUE(script.has_value());
      EXPECT_EQ(*script, Join(c.lines)) << c.bundle_id << " " << QuoteText(tty);
    }
  }
  EXPECT_FALSE(CloseScript(kTerminalBundleID, " \t").has_value());
  EXPECT_FALSE(CloseScript("org.mozilla.firefox", "/dev/ttys004").has_value());
}

// The scripts have no return statement because osascript prints the value of the last expression,
// here the device. FrontmostTerminal reads it from standard output.
TEST(FrontTTYScriptTest, Scripts) {
  EXPECT_EQ(*FrontTTYScript(kTerminalBundleID),
            "tell application id \"com.apple.Terminal\" to get tty of selected tab of front "
            "window");
  EXPECT_EQ(*FrontTTYScript(kITerm2BundleID),
            "tell application id \"com.googlecode.iterm2\" to get tty of current session of "
            "current window");
  EXPECT_EQ(*FrontTTYScript(kGhosttyBundleID),
            "tell application id \"com.mitchellh.ghostty\" to get tty of focused terminal of "
            "selected tab of front window");
  EXPECT_FALSE(FrontTTYScript("com.apple.Safari").has_value());
}

TEST(LsappinfoTest, BundleID) {
  struct Case {
    std::string output;
    std::string bundle_id;  // empty: an error
  };
  // In x="a"b" the text starts after the first =" and runs to the last quote, which gives a"b. The
  // input =" has only the opening quote, so there is no closing one and it is refused, while =""
  // is accepted and gives an empty identifier.
  const std::vector<Case> cases = {
      {"\"CFBundleIdentifier\"=\"com.apple.Terminal\"\n", "com.apple.Terminal"},
      {"\"CFBundleIdentifier\"=\"\"", ""},
      {"x=\"a\"b\"", "a\"b"},  // up to the last quote
      {"\"CFBundleIdentifier\"=[ NULL ]\n", "!"},
      {"", "!"},
      {"=\"", "!"},
      {"\"a\"=b", "!"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLsappinfoBundleID(c.output);
    // The mark "!" stands for an expected error, which leaves the empty string free as a value
    // that parses. The error repeats the output trimmed, so a trailing line feed does not reach
    // the message.
    if (c.bundle_id == "!") {
      ASSERT_FALSE(parsed.has_value()) << c.output;
      EXPECT_EQ(parsed.error().text(),
                "unexpected lsappinfo output: " + std::string(TrimSpace(c.output)));
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.output;
      EXPECT_EQ(*parsed, c.bundle_id);
    }
  }
}

TEST(MacDesktopTest, LaunchRunsOsascript) {
  FakeRunner runner;
  MacDesktop desktop(&runner);
  ASSERT_TRUE(desktop.Launch(kBg, Installed(kGhosttyBundleID), kAttach).has_value());
  ASSERT_EQ(runner.commands.size(), 1u);
  const Command& command = runner.commands[0];
  EXPECT_EQ(command.path, "/usr/bin/osascript");
  // The expected argument comes from the builder itself. The wording of the script is checked in
  // LaunchScripts; what counts here is that it is passed on unchanged as a single -e argument.
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-e", *AppleScript(Installed(kGhosttyBundleID), kAttach)}));
  // Standard error is collected together with standard output, because a failed launch quotes what
  // osascript printed in its message.
  EXPECT_TRUE(command.combine_output);
  EXPECT_EQ(command.timeout, 10s);
}

TEST(MacDesktopTest, LaunchFailures) {
  const std::string hint = "；若为权限问题，请在系统设置中允许 Lumenfold 控制该终端";
  struct Case {
    App app;
    std::string command;
    std::optional<RunResult> answer;  // nothing: the runner fails to start it
    std::string error;
    size_t runs;
  };
  RunResult denied = Exit(1, "  execution error: Not authorized (-1743)\n");
  RunResult silent = Exit(2);
  RunResult killed;
  killed.timed_out = true;
  // The first two rows are refused before anything runs, so they count no runs and carry no hint
  // about permissions. Once a start was attempted, the message gives the trimmed output if there
  // is any, otherwise how the process ended: "exit status 2" for silent, "signal: killed" for the
  // timeout.
  const std::vector<Case> cases = {
      {Missing(kITerm2BundleID), kAttach, Exit(0), "iTerm2 未安装", 0},
      {Installed(kTerminalBundleID), "", Exit(0), "attach command is empty", 0},
      {Installed(kTerminalBundleID), kAttach, denied,
       "启动 Terminal.app 失败: execution error: Not authorized (-1743)" + hint, 1},
      {Installed(kTerminalBundleID), kAttach, silent,
       "启动 Terminal.app 失败: exit status 2" + hint, 1},
      {Installed(kITerm2BundleID), kAttach, killed, "启动 iTerm2 失败: signal: killed" + hint, 1},
      {Installed(kGhosttyBundleID), kAttach, std::nullopt,
       "启动 Ghostty 失败: start /usr/bin/osascript: No such file or directory" + hint, 1},
  };
  for (const auto& c : cases) {
    struct Runner : CommandRunner {
      std::optional<RunResult> answer;
      size_t runs = 0;
      Result<RunResult> Run(const Context&, const Command&) override {
        ++runs;
        // A failed Result means that the process never started, which is different from a process
        // that ran and returned a non-zero status. Launch puts both into the same kind of message.
        if (!answer) return Fail("start /usr/bin/osascript: No such file or directory");
        return *answer;
      }
    } runner;
    runner.answer = c.answer;
    auto launched = MacDesktop(&runner).Launch(kBg, c.app, c.command);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().text(), c.error);
    EXPECT_EQ(runner.runs, c.runs) << c.error;
  }
}

TEST(MacDesktopTest, Focus) {
  struct Case {
    RunResult answer;
    bool focused;
  };
  // Only the exact word "focused", after trimming, counts as success. Any other output with exit
  // status 0, even "focused twice" or nothing, means that the window was not found; it is false
  // and not an error.
  const std::vector<Case> cases = {
      {Exit(0, "focused\n"), true},      {Exit(0, " focused "), true},
      {Exit(0, "missing\n"), false},     {Exit(0, ""), false},
      {Exit(0, "focused twice"), false},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answer = [&](const Command&) { return c.answer; };
    auto focused = MacDesktop(&runner).Focus(kBg, Installed(kITerm2BundleID), "/dev/ttys009");
    ASSERT_TRUE(focused.has_value()) << focused.error().text();
    EXPECT_EQ(*focused, c.focused) << c.answer.out;
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0].path, "/usr/bin/osascript");
    EXPECT_EQ(
        runner.commands[0].args,
        (std::vector<std::string>{"-e", *FocusScript(Installed(kITerm2BundleID), "/dev/ttys009")}));
    EXPECT_TRUE(runner.commands[0].combine_output);
    EXPECT_EQ(runner.commands[0].timeout, 10s);
  }
}

TEST(MacDesktopTest, FocusRefusals) {
  FakeRunner runner;
  MacDesktop desktop(&runner);
  // Not installed: false and nothing runs, whatever the device.
  auto focused = desktop.Focus(kBg, Missing(kGhosttyBundleID), "bogus");
  ASSERT_TRUE(focused.has_value());
  EXPECT_FALSE(*focused);
  // Focus takes the device literally: it must begin with "/dev/", and blanks are not trimmed, so "
  // /dev/ttys001" is refused. The message shows the device quoted and escaped, which keeps a line
  // feed in it visible.
  for (const auto& [tty, error] : std::vector<std::pair<std::string, std::string>>{
           {"ttys001", "invalid tty \"ttys001\""},
           {"/dev", "invalid tty \"/dev\""},
           {" /dev/ttys001", "invalid tty \" /dev/ttys001\""},
           {"a\"b\n", "invalid tty \"a\\\"b\\n\""},
       }) {
    auto refused = desktop.Focus(kBg, Installed(kTerminalBundleID), tty);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), error);
  }
  // Covers the missing application and all the refused devices at once: each was turned away
  // before a process was started.
  EXPECT_TRUE(runner.commands.empty());

  runner.answer = [](const Command&) { return Exit(1, "\nerror: not allowed\n"); };
  auto failed = desktop.Focus(kBg, Installed(kTerminalBundleID), "/dev/ttys001");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "聚焦 Terminal.app 失败: error: not allowed");
  // With no output to quote, the message falls back to the exit status.
  runner.answer = [](const Command&) { return Exit(1); };
  EXPECT_EQ(desktop.Focus(kBg, Installed(kTerminalBundleID), "/dev/x").error().text(),
            "聚焦 Terminal.app 失败: exit status 1");
}

TEST(MacDesktopTest, CloseWindowWithTTY) {
  FakeRunner runner;
  MacDesktop desktop(&runner);
  // Unknown application or empty device: nothing runs, no error.
  EXPECT_TRUE(desktop.CloseWindowWithTTY(kBg, "com.apple.Safari", "/dev/ttys001").has_value());
  EXPECT_TRUE(desktop.CloseWindowWithTTY(kBg, kTerminalBundleID, "  ").has_value());
  EXPECT_TRUE(runner.commands.empty());

  // A device without "/dev/" gains it (where Focus refuses it).
  ASSERT_TRUE(desktop.CloseWindowWithTTY(kBg, kITerm2BundleID, "ttys001").has_value());
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].path, "/usr/bin/osascript");
  EXPECT_EQ(runner.commands[0].args,
            (std::vector<std::string>{"-e", *CloseScript(kITerm2BundleID, "/dev/ttys001")}));
  EXPECT_TRUE(runner.commands[0].combine_output);
  EXPECT_EQ(runner.commands[0].timeout, 0ms);  // the caller's context only

  runner.answer = [](const Command&) { return Exit(1, "execution error\n"); };
  EXPECT_EQ(desktop.CloseWindowWithTTY(kBg, kGhosttyBundleID, "/dev/ttys001").error().text(),
            "关闭终端窗口失败: execution error");
  runner.answer = [](const Command&) { return Exit(3); };
  EXPECT_EQ(desktop.CloseWindowWithTTY(kBg, kGhosttyBundleID, "/dev/ttys001").error().text(),
            "关闭终端窗口失败: exit status 3");
}

// Answers lsappinfo and osascript like a Mac with `bundle_id` in front.
struct FrontRunner : CommandRunner {
  // What "lsappinfo info" prints, set by each test. It stays empty in the case where the "front"
  // query fails, since the lookup stops before it is needed.
  std::string bundle_output;
  // Comes without "/dev/" and with a line feed, so the default answer already exercises both the
  // trimming and the added prefix.
  RunResult tty_answer = Exit(0, "ttys007\n");
  RunResult front_answer = Exit(0, "ASN:0x0-0x2d02d:\n");
  std::vector<Command> commands;
  Result<RunResult> Run(const Context&, const Command& command) override {
    commands.push_back(command);
    // The "front" call has to be recognised first, as any other lsappinfo call is answered as the
    // "info" query. Every other path is taken for osascript.
    if (command.path == "/usr/bin/lsappinfo" && command.args[0] == "front") return front_answer;
    if (command.path == "/usr/bin/lsappinfo") return Exit(0, bundle_output);
    return tty_answer;
  }
};

// The lookup is a chain in which each step needs the answer of the one before: "front" gives the
// application's serial number, "info" turns that into a bundle identifier, and the identifier
// selects the script that asks for the device. The serial number must be trimmed before it becomes
// an argument.
TEST(MacDesktopTest, FrontmostTerminal) {
  for (const auto& id : SupportedBundleIDs()) {
    FrontRunner runner;
    runner.bundle_output = "\"CFBundleIdentifier\"=\"" + id + "\"\n";
    std::string out;
    auto front = MacDesktop(&runner).FrontmostTerminal(kBg, &out);
    ASSERT_TRUE(front.has_value()) << front.error().text();
    EXPECT_EQ(front->bundle_id, id);
    EXPECT_EQ(front->tty, "/dev/ttys007");
    EXPECT_EQ(out, id);
    ASSERT_EQ(runner.commands.size(), 3u);
    EXPECT_EQ(runner.commands[0].path, "/usr/bin/lsappinfo");
    EXPECT_EQ(runner.commands[0].args, (std::vector<std::string>{"front"}));
    EXPECT_EQ(runner.commands[1].path, "/usr/bin/lsappinfo");
    EXPECT_EQ(runner.commands[1].args,
              (std::vector<std::string>{"info", "-only", "bundleID", "ASN:0x0-0x2d02d:"}));
    EXPECT_EQ(runner.commands[2].path, "/usr/bin/osascript");
    EXPECT_EQ(runner.commands[2].args, (std::vector<std::string>{"-e", *FrontTTYScript(id)}));
    // The output of these commands is parsed, so text from standard error must not be mixed into
    // it. No timeout is set here, which leaves the time limit to the caller's context.
    for (const auto& command : runner.commands) {
      EXPECT_FALSE(command.combine_output);  // standard output only
      EXPECT_EQ(command.timeout, 0ms);
    }
  }
}

TEST(MacDesktopTest, FrontmostTerminalFailures) {
  const std::string terminal = "\"CFBundleIdentifier\"=\"com.apple.Terminal\"";
  struct Case {
    std::string name;
    std::function<void(FrontRunner&)> setup;
    std::string error;
    std::string bundle_out;
  };
  // The identifier is handed out as soon as it is known, even if the call fails afterwards: Safari
  // is reported although it is not supported, and Terminal.app although its device query failed.
  // When the first query fails or its answer cannot be parsed, the string stays empty. These
  // messages give only the exit status, so "boom" does not appear.
  const std::vector<Case> cases = {
      {"browser in front",
       [](FrontRunner& r) { r.bundle_output = "\"CFBundleIdentifier\"=\"com.apple.Safari\""; },
       "frontmost app is not a supported terminal", "com.apple.Safari"},
      {"front fails", [&](FrontRunner& r) { r.front_answer = Exit(1); },
       "query frontmost app: exit status 1", ""},
      {"odd info", [](FrontRunner& r) { r.bundle_output = " nothing \n"; },
       "unexpected lsappinfo output: nothing", ""},
      {"tty fails",
       [&](FrontRunner& r) {
         r.bundle_output = terminal;
         r.tty_answer = Exit(1, "boom");
       },
       "query terminal tty: exit status 1", kTerminalBundleID},
      {"no tty",
       [&](FrontRunner& r) {
         r.bundle_output = terminal;
         r.tty_answer = Exit(0, " \n");
       },
       "frontmost terminal surface has no tty", kTerminalBundleID},
  };
  for (const auto& c : cases) {
    FrontRunner runner;
    c.setup(runner);
    std::string out;
    auto front = MacDesktop(&runner).FrontmostTerminal(kBg, &out);
    ASSERT_FALSE(front.has_value()) << c.name;
    EXPECT_EQ(front.error().text(), c.error) << c.name;
    EXPECT_EQ(out, c.bundle_out) << c.name;
  }
  // Absolute device paths stay as they are.
  FrontRunner runner;
  runner.bundle_output = terminal;
  runner.tty_answer = Exit(0, "/dev/ttys010\n");
  // A null bundle_id_out is accepted by callers that need only the result.
  EXPECT_EQ(MacDesktop(&runner).FrontmostTerminal(kBg, nullptr)->tty, "/dev/ttys010");
}

}  // namespace
}  // namespace tiderun::terminal
