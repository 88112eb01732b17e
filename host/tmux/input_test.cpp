#include "host/tmux/input.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/strings.h"
#include "host/tmux/text.h"
#include "host/tmux/tmux_testing.h"
#include "testing/wait.h"

namespace tiderun::tmux {
namespace {

using tiderun::testing::WaitFor;
using testing::FakeRunner;
using testing::PtyClient;

const Context kBg = Context::Background();

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tmux command name of a recorded run (after the common prefix).
std::string CommandName(const Command& c) { return c.args.size() > 5 ? c.args[5] : ""; }

// A fake that answers the input-mode probe with `modes` and everything else
// with success, unless `fail` names the failing command.
void AnswerModes(FakeRunner& runner, const std::string& modes, const std::string& fail = "") {
  // Captures copies, since the runner calls this long after the arguments of AnswerModes are gone.
  runner.answer = [modes, fail](const Command& c) {
    RunResult r;
    r.exit_code = CommandName(c) == fail ? 1 : 0;
    // The newline stands in for the one tmux prints, so the trimming in the probe is exercised
    // too.
    if (CommandName(c) == "display-message") r.out = modes + "\n";
    return r;
  };
}

TEST(InputTest, SendBytesInChunksOfAtMost1024) {
  FakeRunner runner;
  Client client{"/opt/tmux", "/s/chunks.sock", &runner};
  // The first and last bytes differ from the filler, so a lost or reordered end would show. 0xff
  // also checks that a byte with its high bit set is still written as two hex digits.
  std::string bytes(2500, 'a');
  bytes[0] = '\x1b';
  bytes[2499] = '\xff';
  ASSERT_TRUE(SendBytes(client, kBg, "tr_abc", bytes).has_value());
  ASSERT_EQ(runner.commands.size(), 3u);
  const size_t sizes[] = {1024, 1024, 452};
  for (size_t i = 0; i < 3; ++i) {
    const auto& args = runner.commands[i].args;
    // Nine arguments come before the data: five of the common prefix, then send-keys, -t, the
    // target and -H. Everything from index 9 on is one byte each.
    ASSERT_GE(args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.begin() + 9),
              (std::vector<std::string>{"send-keys", "-t", "=tr_abc:", "-H"}));
    EXPECT_EQ(args.size() - 9, sizes[i]);
  }
  EXPECT_EQ(runner.commands[0].args[9], "1b");
  EXPECT_EQ(runner.commands[2].args.back(), "ff");

  runner.commands.clear();
  ASSERT_TRUE(SendBytes(client, kBg, "tr_abc", "").has_value());
  EXPECT_TRUE(runner.commands.empty());

  // The first failing chunk ends it.
  runner.answer = [](const Command&) {
    RunResult r;
    r.exit_code = 1;
    r.err = "boom";
    return r;
  };
  auto sent = SendBytes(client, kBg, "tr_abc", bytes);
  EXPECT_EQ(sent.error().text(), "tmux send-keys failed: boom: exit status 1");
  // The same 2,500 bytes needed three commands above; one here shows that nothing is sent after a
  // failure.
  EXPECT_EQ(runner.commands.size(), 1u);
}

TEST(InputTest, UnknownKeysSendNothing) {
  FakeRunner runner;
  Client client{"/opt/tmux", "/s/keys.sock", &runner};
  // Near misses: tmux's own spellings, other letter case, a trailing space, the empty string and
  // something that looks like an option. Only the exact lower-case names may pass.
  for (std::string key : {"Enter", "f1", "ENTER", "C-c", "enter ", "", "-X", "c-a"}) {
    EXPECT_EQ(SendKey(client, kBg, "tr_abc", key).error().text(), "unsupported terminal key")
        << key;
  }
  // Not even the command that leaves copy mode may run for an unknown key.
  EXPECT_TRUE(runner.commands.empty());
}

TEST(InputTest, ScrollRefusalsAndClamping) {
  FakeRunner runner;
  // Alternate screen on, mouse off, which makes the accepted scrolls below use page keys.
  AnswerModes(runner, "1 0");
  Client client{"/opt/tmux", "/s/clamp.sock", &runner};
  auto [stats, status] = Scroll(client, kBg, "tr_abc", "left", 3);
  EXPECT_EQ(status.error().text(), "invalid scroll direction");
  EXPECT_EQ(
      ToJson(stats).dump(),
      R"({"mode":"","lines":0,"calls":0,"probeUs":0,"sendUs":0,"totalUs":0,"probeCached":false})");
  // The direction is refused before the probe, so tmux is never asked.
  EXPECT_TRUE(runner.commands.empty());

  struct Case {
    int asked, used;
  };
  // Values below, on and above both limits.
  for (auto c : {Case{0, 1}, Case{-4, 1}, Case{1, 1}, Case{200, 200}, Case{500, 200}}) {
    runner.commands.clear();
    auto [s, st] = Scroll(client, kBg, "tr_abc", "down", c.asked);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(s.Lines, c.used);
    EXPECT_EQ(s.Mode, "keys");
    // Looks at the last command only, because whether a probe comes before it depends on the cache
    // left by the previous case.
    EXPECT_EQ(
        runner.commands.back().args,
        (std::vector<std::string>{"-u", "-S", "/s/clamp.sock", "-f", "/dev/null", "send-keys", "-t",
                                  "=tr_abc:", "-N", std::to_string(c.used), "PageDown"}));
  }
}

TEST(InputTest, ProbeCacheAndItsRemovalOnFailure) {
  FakeRunner runner;
  AnswerModes(runner, "0 0");
  Client client{"/opt/tmux", "/s/cache.sock", &runner};
  auto [first, s1] = Scroll(client, kBg, "tr_abc", "up", 2);
  ASSERT_TRUE(s1.has_value());
  EXPECT_FALSE(first.ProbeCached);
  // The probe, entering copy mode and the scroll itself.
  EXPECT_EQ(first.Calls, 3);
  auto [second, s2] = Scroll(client, kBg, "tr_abc", "up", 2);
  // Holds only while the first answer is fresh, so the two scrolls must come within the one-second
  // lifetime.
  EXPECT_TRUE(second.ProbeCached);
  EXPECT_EQ(second.Calls, 2);
  // Another socket is another server: its own entry.
  Client other{"/opt/tmux", "/s/cache2.sock", &runner};
  EXPECT_FALSE(Scroll(other, kBg, "tr_abc", "up", 2).first.ProbeCached);

  // A failing send forgets the answer so the next scroll asks again.
  FakeRunner failing;
  // Both flags are set, so this also shows that the mouse wins over the alternate screen. Only
  // send-keys fails; the probe succeeds and its answer is stored first.
  AnswerModes(failing, "1 1", "send-keys");
  Client flaky{"/opt/tmux", "/s/cache3.sock", &failing};
  auto [a, sa] = Scroll(flaky, kBg, "tr_abc", "up", 1);
  EXPECT_FALSE(sa.has_value());
  EXPECT_EQ(a.Mode, "mouse");
  // The probe and the wheel command that failed: failed commands count as well.
  EXPECT_EQ(a.Calls, 2);
  EXPECT_GE(a.TotalUS, a.ProbeUS);
  EXPECT_EQ(a.SendUS, a.TotalUS - a.ProbeUS);
  auto [b, sb] = Scroll(flaky, kBg, "tr_abc", "up", 1);
  // Well within the lifetime of the first answer, so only its removal after the failure explains a
  // fresh probe.
  EXPECT_FALSE(b.ProbeCached);

  // An unreadable probe counts as a plain prompt and is not kept.
  FakeRunner odd;
  // One field where two are expected.
  AnswerModes(odd, "1");
  Client oddc{"/opt/tmux", "/s/cache4.sock", &odd};
  EXPECT_EQ(Scroll(oddc, kBg, "tr_abc", "up", 1).first.Mode, "copy-mode");
  EXPECT_FALSE(Scroll(oddc, kBg, "tr_abc", "up", 1).first.ProbeCached);
}

TEST(InputTest, WheelEventsAreNeverSplitAcrossCommands) {
  FakeRunner runner;
  AnswerModes(runner, "0 1");
  Client client{"/opt/tmux", "/s/wheel.sock", &runner};
  auto [stats, status] = Scroll(client, kBg, "tr_abc", "up", 200);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(stats.Mode, "mouse");
  // The probe and three send-keys commands of 85, 85 and 30 reports.
  EXPECT_EQ(stats.Calls, 4);
  ASSERT_EQ(runner.commands.size(), 4u);
  std::string all;
  // Starts at 1 to skip the probe.
  for (size_t i = 1; i < runner.commands.size(); ++i) {
    const auto& args = runner.commands[i].args;
    size_t bytes = args.size() - 9;
    EXPECT_LE(bytes, kMaxInputChunk);
    // A wheel report is 12 bytes here, so any remainder would mean a command ended inside one.
    EXPECT_EQ(bytes % 12, 0u);
    // Each command begins with the Escape byte that opens a report.
    EXPECT_EQ(args[9], "1b");
    for (size_t k = 9; k < args.size(); ++k) {
      // Turns the hex arguments back into bytes, so the joined stream can be compared with 200
      // unbroken reports.
      all.push_back(static_cast<char>(std::stoi(args[k], nullptr, 16)));
    }
  }
  EXPECT_EQ(all, Repeat("\x1b[<64;40;20M", 200));
}

TEST(InputTest, ResizeBoundsAreCheckedFirst) {
  FakeRunner runner;
  Client client{"/opt/tmux", "/s/resize.sock", &runner};
  struct Case {
    int cols, rows;
  };
  // Each of the first four breaks a single bound by one, so every limit is tested by itself.
  for (auto c : {Case{19, 24}, Case{401, 24}, Case{80, 4}, Case{80, 301}, Case{0, 0}}) {
    EXPECT_EQ(ResizeWindow(client, kBg, "tr_abc", c.cols, c.rows).error().text(),
              "terminal size is outside supported bounds");
  }
  EXPECT_TRUE(runner.commands.empty());
  // The size is set for the window only, never through the global option.
  ASSERT_TRUE(ResizeWindow(client, kBg, "tr_abc", 20, 5).has_value());
  ASSERT_TRUE(UseDesktopClientSize(client, kBg, "tr_abc").has_value());
  for (const auto& c : runner.commands) {
    for (const auto& a : c.args) EXPECT_NE(a, "-g");
  }
}

TEST(InputTest, DesktopSizeFromClientList) {
  struct Case {
    const char* name;
    std::string clients;
    DesktopSize want;
  };
  // Expected rows are one less than the client's height, for the status line. In the first case
  // 120x40 is 4,800 cells and 100x50 is 5,000, so the narrower client wins. The bad lines hold, in
  // order, a width that is no number, a zero width, a missing column and an empty control-mode
  // flag. "tr_abcd" guards against matching a name by its prefix.
  const std::vector<Case> cases = {
      {"largest area wins", "tr_abc\t0\t120\t40\ntr_abc\t0\t100\t50\n", {100, 49, true}},
      {"tie keeps the first", "tr_abc\t0\t100\t50\ntr_abc\t0\t50\t100\n", {100, 49, true}},
      {"small client", "tr_abc\t0\t10\t3\n", {20, 5, true}},
      {"control clients and others ignored",
       "tr_abc\t1\t300\t100\ntr_other\t0\t200\t60\ntr_abcd\t0\t200\t60\ntr_abc\t0\t90\t30\n",
       {90, 29, true}},
      {"bad lines skipped",
       "tr_abc\t0\tx\t40\ntr_abc\t0\t0\t40\ntr_abc\t0\t80\ntr_abc\t\t80\t24\n",
       {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.answer = [&](const Command&) {
      RunResult r;
      r.exit_code = 0;
      r.out = c.clients;
      return r;
    };
    Client client{"/opt/tmux", "/s/desk.sock", &runner};
    DesktopSize got = DesktopWindowSize(client, kBg, "tr_abc");
    EXPECT_EQ(got.Found, c.want.Found);
    EXPECT_EQ(got.Columns, c.want.Columns);
    EXPECT_EQ(got.Rows, c.want.Rows);
  }
}

using InputServerTest = testing::PrivateServerTest;

TEST_F(InputServerTest, LiteralTextUtf8AndKeysReachTheProgram) {
  auto rec = InputRecorder("");
  StartSession("tr_input", rec.script);
  ASSERT_TRUE(
      WaitFor([&] { return Display("=tr_input:", "#{pane_current_command}") == "cat"; }));
  // Raw mode is on once stty has run; send a marker until it arrives intact.
  ASSERT_TRUE(SendBytes(client_, kBg, "tr_input", "<").has_value());
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == "<"; }));

  std::string text = "héllo 你好 🙂 'quoted' $HOME ; \\ \x01\x7f";
  ASSERT_TRUE(SendBytes(client_, kBg, "tr_input", text).has_value());
  std::string want = "<" + text;
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == want; })) << ReadOutput(rec.output);

  struct Key {
    const char* name;
    const char* bytes;
  };
  for (auto k :
       {Key{"enter", "\r"}, Key{"tab", "\t"}, Key{"escape", "\x1b"}, Key{"backspace", "\x7f"},
        Key{"delete", "\x1b[3~"}, Key{"up", "\x1b[A"}, Key{"down", "\x1b[B"},
        Key{"right", "\x1b[C"}, Key{"left", "\x1b[D"}, Key{"home", "\x1b[1~"},
        Key{"end", "\x1b[4~"}, Key{"page_up", "\x1b[5~"}, Key{"page_down", "\x1b[6~"},
        Key{"c-c", "\x03"}, Key{"c-d", "\x04"}, Key{"c-l", "\x0c"}, Key{"c-z", "\x1a"}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(SendKey(client_, kBg, "tr_input", k.name).has_value());
    want += k.bytes;
    ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == want; }))
        << QuoteText(ReadOutput(rec.output));
  }
}

TEST_F(InputServerTest, ScrollWithWheelEventsWhenTheProgramAsksForTheMouse) {
  // Alternate screen, mouse button reporting, SGR encoding.
  auto rec = InputRecorder("\\033[?1049h\\033[?1000h\\033[?1006h");
  StartSession("tr_mouse", rec.script);
  ASSERT_TRUE(WaitFor([&] { return Display("=tr_mouse:", "#{mouse_any_flag}") == "1"; }));
  ASSERT_TRUE(
      WaitFor([&] { return Display("=tr_mouse:", "#{pane_current_command}") == "cat"; }));
  auto [stats, status] = Scroll(client_, kBg, "tr_mouse", "up", 3);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(stats.Mode, "mouse");
  EXPECT_EQ(stats.Lines, 3);
  std::string want = Repeat("\x1b[<64;40;20M", 3);
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == want; }));

  auto [more, st] = Scroll(client_, kBg, "tr_mouse", "down", 500);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(more.Lines, 200);
  want += Repeat("\x1b[<65;40;20M", 200);
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == want; }));
}

TEST_F(InputServerTest, ScrollWithPageKeysOnTheAlternateScreen) {
  auto rec = InputRecorder("\\033[?1049h");
  StartSession("tr_keys", rec.script);
  ASSERT_TRUE(WaitFor([&] { return Display("=tr_keys:", "#{alternate_on}") == "1"; }));
  ASSERT_TRUE(WaitFor([&] { return Display("=tr_keys:", "#{pane_current_command}") == "cat"; }));
  auto [stats, status] = Scroll(client_, kBg, "tr_keys", "down", 5);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(stats.Mode, "keys");
  EXPECT_EQ(stats.Calls, 2);
  ASSERT_TRUE(WaitFor([&] { return ReadOutput(rec.output) == Repeat("\x1b[6~", 5); }));
}

TEST_F(InputServerTest, ScrollThroughCopyModeAtAPlainPrompt) {
  std::string script = dir_.Join("history.sh");
  testing::WriteExecutable(script, "#!/bin/sh\nseq 1 100\nexec sleep 100000\n");
  StartSession("tr_copy", script);
  ASSERT_TRUE(WaitFor([&] {
    auto screen = client_.CaptureVisiblePane(kBg, "tr_copy");
    return screen && screen->find("100") != std::string::npos;
  }));
  auto [first, s1] = Scroll(client_, kBg, "tr_copy", "up", 3);
  ASSERT_TRUE(s1.has_value()) << s1.error().text();
  EXPECT_EQ(first.Mode, "copy-mode");
  EXPECT_EQ(first.Calls, 3);
  EXPECT_FALSE(first.ProbeCached);
  EXPECT_EQ(Display("=tr_copy:", "#{pane_in_mode} #{scroll_position}"), "1 3");

  auto [second, s2] = Scroll(client_, kBg, "tr_copy", "up", 4);
  ASSERT_TRUE(s2.has_value()) << s2.error().text();
  EXPECT_TRUE(second.ProbeCached);
  EXPECT_EQ(second.Calls, 2);
  EXPECT_EQ(Display("=tr_copy:", "#{scroll_position}"), "7");

  // A named key first takes the pane out of copy mode.
  ASSERT_TRUE(SendKey(client_, kBg, "tr_copy", "enter").has_value());
  EXPECT_EQ(Display("=tr_copy:", "#{pane_in_mode}"), "0");
}

TEST_F(InputServerTest, WindowSizingForViewersAndBack) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  StartSession("tr_size");
  for (auto [cols, rows] : {std::pair{20, 5}, std::pair{400, 300}, std::pair{90, 33}}) {
    ASSERT_TRUE(ResizeWindow(client_, kBg, "tr_size", cols, rows).has_value());
    EXPECT_EQ(Display("=tr_size:", "#{window_width}x#{window_height}"),
              std::to_string(cols) + "x" + std::to_string(rows));
  }
  EXPECT_EQ(Display("=tr_size:", "#{window-size}"), "manual");
  // The global option stays as it was (a global "manual" crashes tmux 3.3a).
  EXPECT_EQ(
      TrimSpace(client_.Run(kBg, {"show-options", "-g", "-w", "-v", "window-size"}).value_or("")),
      "latest");

  PtyClient small(client_, "tr_size", 10, 3);
  PtyClient a(client_, "tr_size", 120, 40);
  PtyClient b(client_, "tr_size", 100, 50);
  ASSERT_TRUE(WaitFor([&] {
    return client_.Run(kBg, {"list-clients"}).value_or("").find('\n') != std::string::npos &&
           SplitLines(client_.Run(kBg, {"list-clients"}).value_or("")).size() == 3;
  }));
  DesktopSize desk = DesktopWindowSize(client_, kBg, "tr_size");
  EXPECT_TRUE(desk.Found);
  EXPECT_EQ(desk.Columns, 100);
  EXPECT_EQ(desk.Rows, 49);

  ASSERT_TRUE(UseDesktopClientSize(client_, kBg, "tr_size").has_value());
  EXPECT_EQ(Display("=tr_size:", "#{window-size}"), "largest");
  // The window follows the largest client again (one row for its status line).
  ASSERT_TRUE(WaitFor([&] {
    return Display("=tr_size:", "#{window_width}x#{window_height}") == "120x49";
  })) << Display("=tr_size:", "#{window_width}x#{window_height}");
  SetLogSink({});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[termdiag] resize session=tr_size cols=20 rows=5"), std::string::npos);
  EXPECT_NE(lines.back().find("[termdiag] resize.desktop session=tr_size"), std::string::npos);
}

TEST_F(InputServerTest, SmallestDesktopClient) {
  StartSession("tr_tiny");
  PtyClient small(client_, "tr_tiny", 10, 3);
  // Until the client is attached the list has no line for it, and the size would come back as not
  // found.
  ASSERT_TRUE(client_.WaitForAttached(kBg, "tr_tiny", std::chrono::seconds(10)));
  DesktopSize desk = DesktopWindowSize(client_, kBg, "tr_tiny");
  EXPECT_TRUE(desk.Found);
  // A 10x3 client is raised to the smallest size ResizeWindow accepts.
  EXPECT_EQ(desk.Columns, 20);
  EXPECT_EQ(desk.Rows, 5);
  // A client is attached to the server, but to another session, so it must not count here.
  EXPECT_FALSE(DesktopWindowSize(client_, kBg, "tr_none").Found);
}

}  // namespace
}  // namespace tiderun::tmux
