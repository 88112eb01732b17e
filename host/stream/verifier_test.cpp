// The proof that what a viewer receives is right: a viewer applies the
// snapshot payload and then every later chunk (numbered above the snapshot)
// to a terminal emulator of the pane's size, and once output settles its
// screen must equal tmux's own capture of the pane. Driven by an output
// flood with colours and wide characters, a viewer joining mid-flood, a
// full-screen program on the alternate screen and a resize by a second
// viewer in the middle.
//
// Each test runs its scenario TIDERUN_VERIFIER_REPEAT times (default 1) for
// longer local runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>

#include "base/log.h"
#include "base/strings.h"
#include "host/stream/manager.h"
#include "host/stream/stream_testing.h"
#include "host/tmux/tmux_testing.h"
#include "testing/vt_screen.h"

namespace tiderun::stream {
namespace {

using namespace std::chrono_literals;
using tmux::testing::Eventually;

std::string RightTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One viewer as a phone runs it: its publisher only files the events (so its
// delivery keeps up with any flood); the test thread applies them. A snapshot
// resets the emulator; chunks numbered above the snapshot are applied in
// order, and a hole in the numbering is an error. Events of a replaced
// subscription carry the same numbers for the same chunks, so they are
// skipped like any chunk already applied.
class Viewer {
 public:
  Viewer() : inbox_(std::make_shared<Inbox>()) {}
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  model::Publisher Publisher() {
    return [inbox = inbox_](const model::Event& e) -> Status {
      std::lock_guard lock(inbox->mu);
      inbox->events.push_back(e);
      return {};
    };
  }

  // Starts over from a snapshot of the given size.
  void Reset(const std::string& payload, uint64_t sequence, int cols, int rows) {
    vt_.Reset(cols, rows);
    vt_.Write(payload);
    applied_ = sequence;
    gapped_ = false;
    Drain();
  }

  // Applies what has arrived; returns the last chunk applied.
  uint64_t applied() {
    Drain();
    return applied_;
  }
  const std::vector<std::string>& problems() const { return problems_; }
  bool gapped() {
    Drain();
    return gapped_;
  }

  std::vector<std::string> Screen(int* cursor_x, int* cursor_y) {
    Drain();
    vt_.Cursor(cursor_x, cursor_y);
    return vt_.Rows();
  }

 private:
  struct Inbox {
    std::mutex mu;
    std::vector<model::Event> events;
  };

  void Drain() {
    std::vector<model::Event> events;
    {
      std::lock_guard lock(inbox_->mu);
      if (!vt_.ready()) return;  // held until the first snapshot
      events.swap(inbox_->events);
    }
    for (const auto& e : events) {
      if (e.type == "terminal.gap") {
        gapped_ = true;  // cut off for falling behind; a phone subscribes again
        continue;
      }
      if (e.type != "terminal.output") {
        problems_.push_back("unexpected " + e.type);
        continue;
      }
      if (e.sequence <= applied_) continue;
      if (e.sequence != applied_ + 1) {
        problems_.push_back(Sprintf("hole: chunk %llu after %llu",
                                    static_cast<unsigned long long>(e.sequence),
                                    static_cast<unsigned long long>(applied_)));
      }
      vt_.Write(e.data);
      applied_ = e.sequence;
    }
  }

  std::shared_ptr<Inbox> inbox_;
  // Used by the test thread only.
  tiderun::testing::VtScreen vt_;
  uint64_t applied_ = 0;
  std::vector<std::string> problems_;
  bool gapped_ = false;
};

class VerifierTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
    manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
    SetLogSink([](std::string_view) {});  // keep the test's output readable
    const char* repeat = getenv("TIDERUN_VERIFIER_REPEAT");
    repeat_ = repeat ? std::max(1, atoi(repeat)) : 1;
  }
  void TearDown() override {
    manager_.reset();
    SetLogSink({});
    PrivateServerTest::TearDown();
  }

  Result<SubscribeResult> Subscribe(Viewer& viewer, const std::string& device, int cols, int rows,
                                    const std::string& replace = "") {
    auto result = manager_->SubscribeReplacing(Context::Background(), "session-1", name_, device,
                                               viewer.Publisher(), cols, rows, "raw-v1", "",
                                               replace);
    if (result) viewer.Reset(result->Snapshot, result->Sequence, result->Columns, result->Rows);
    return result;
  }

  // A viewer cut off for falling behind (a loaded machine, sanitizers)
  // subscribes again, as a phone does on a gap event.
  void Recover(Viewer& viewer, const std::string& device, SubscribeResult& sub) {
    if (!viewer.gapped()) return;
    auto again = Subscribe(viewer, device, sub.Columns, sub.Rows, sub.SubscriptionID);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    sub = *again;
  }

  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "=" + name_ + ":"});
    ASSERT_TRUE(client_.Run(Context::Background(), keys).has_value());
  }

  // tmux's view of the pane: its rows (trailing spaces trimmed), padded to
  // the pane's height, and the cursor.
  std::vector<std::string> PaneScreen(int* cx, int* cy) {
    auto info = Display("=" + name_ + ":", "#{pane_height} #{cursor_x} #{cursor_y}");
    int height = 0;
    std::istringstream(info) >> height >> *cx >> *cy;
    auto cap = client_.Run(Context::Background(), {"capture-pane", "-p", "-t", "=" + name_ + ":"});
    std::vector<std::string> rows;
    if (cap) {
      for (auto& line : SplitLines(*cap)) rows.push_back(RightTrim(line));
    }
    while (static_cast<int>(rows.size()) < height) rows.emplace_back();
    return rows;
  }

  // Waits for the output to settle, then requires the viewer's screen and
  // cursor to equal the pane's. A mismatch prints both side by side.
  void ExpectSameScreen(Viewer& viewer, const char* who) {
    SCOPED_TRACE(who);
    auto stream = manager_->FindStream(name_);
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> mine, theirs;
    int mx = 0, my = 0, tx = 0, ty = 0;
    bool same = false;
    // Settled: the viewer has applied every chunk and the pane stayed the
    // same across two looks.
    for (int attempt = 0; attempt < 100 && !same; ++attempt) {
      Eventually([&] { return viewer.applied() == stream->last_sequence(); }, 5s);
      theirs = PaneScreen(&tx, &ty);
      std::this_thread::sleep_for(50ms);
      if (viewer.applied() != stream->last_sequence()) continue;
      mine = viewer.Screen(&mx, &my);
      auto again = PaneScreen(&tx, &ty);
      if (again != theirs) continue;
      same = mine == theirs && mx == tx && my == ty;
    }
    EXPECT_TRUE(viewer.problems().empty()) << viewer.problems().front();
    if (same) return;
    std::string table = Sprintf("viewer cursor %d,%d   pane cursor %d,%d\n", mx, my, tx, ty);
    for (size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
      std::string a = i < mine.size() ? mine[i] : "";
      std::string b = i < theirs.size() ? theirs[i] : "";
      table += Sprintf("%s %3zu | %-60s | %s\n", a == b ? " " : "*", i, a.c_str(), b.c_str());
    }
    ADD_FAILURE() << "viewer screen differs from the pane (viewer | pane):\n" << table;
  }

  void NewSession(int run) {
    name_ = "tr_verify_" + std::to_string(run);
    StartSession(name_);
  }

  std::string FloodScript(int lines) {
    std::string path = dir_.Join("flood.sh");
    tmux::testing::WriteExecutable(
        path,
        "#!/bin/sh\n"
        "i=1\n"
        "while [ $i -le " + std::to_string(lines) + " ]; do\n"
        "  c=$((i % 7 + 1))\n"
        "  printf '\\033[3%dm%05d colour\\033[0m 中文宽字符 \\033[1;4%dmbold\\033[0m \\\\ back\\\\slash "
        "tab\\there\\n' $c $i $c\n"
        "  if [ $((i % 50)) -eq 0 ]; then printf '%0150d\\n' $i; fi\n"
        "  i=$((i + 1))\n"
        "done\n"
        "printf 'flood \\033[7mdone\\033[0m\\n'\n");
    return path;
  }

  std::unique_ptr<Manager> manager_;
  std::string name_;
  int repeat_ = 1;
};

TEST_F(VerifierTest, FloodWithColoursWideCharactersLateJoinerAndResize) {
  for (int run = 0; run < repeat_; ++run) {
    SCOPED_TRACE(Sprintf("run %d", run));
    NewSession(run);
    Viewer first, late;
    auto a = Subscribe(first, "device-first", 100, 30);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    Keys({"-l", FloodScript(3000)});
    Keys({"Enter"});
    // Join while the flood runs, smaller: the window shrinks under the
    // first viewer, which takes a fresh snapshot of the new size as a phone
    // does when told the size changed.
    ASSERT_TRUE(Eventually([&] { return first.applied() > 20; }));
    auto b = Subscribe(late, "device-late", 90, 25);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(b->Columns, 90);
    EXPECT_EQ(b->Rows, 25);
    auto a2 = Subscribe(first, "device-first", 100, 30, a->SubscriptionID);
    ASSERT_TRUE(a2.has_value()) << a2.error().text();
    EXPECT_EQ(a2->Columns, 90);
    ASSERT_TRUE(Eventually(
        [&] {
          auto cap = client_.CaptureVisiblePane(Context::Background(), name_);
          return cap && cap->find("flood \x1b[7mdone") != std::string::npos;
        },
        60s));
    Recover(first, "device-first", *a2);
    Recover(late, "device-late", *b);
    ExpectSameScreen(first, "first viewer");
    ExpectSameScreen(late, "late viewer");
    manager_->Unsubscribe("device-first", a2->SubscriptionID);
    manager_->Unsubscribe("device-late", b->SubscriptionID);
  }
}

// The program stops halfway through a character or an escape sequence, a
// second viewer joins right then, and the rest follows: tmux holds the first
// half unparsed, so the joiner's snapshot must carry it for the second half
// to land the same way on its screen.
TEST_F(VerifierTest, AViewerJoiningInsideACharacterOrEscapeSeesItCompleted) {
  struct Case {
    const char* name;
    std::string first, second;
  } cases[] = {
      {"wide character", "\xe4", "\xb8\xad wide"},
      {"colour", "\x1b[3", "1mred\x1b[0m plain"},
      {"title", "\x1b]2;a ti", "tle\x07 after"},
      {"lone escape", "\x1b", "[7minverse\x1b[0m"},
  };
  auto octal = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += Sprintf("\\%03o", c);
    return out;
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSession(run);
    std::string go = dir_.Join("go-" + std::to_string(run));
    std::string script = dir_.Join("halves-" + std::to_string(run) + ".sh");
    ++run;
    tmux::testing::WriteExecutable(script, "#!/bin/sh\nprintf 'start " + octal(c.first) +
                                               "'\nwhile [ ! -e " + go +
                                               " ]; do sleep 0.02; done\nprintf '" +
                                               octal(c.second) + "\\nfinished\\n'\n");
    Viewer early, late;
    auto a = Subscribe(early, "device-early", 80, 24);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    Keys({"-l", script});
    Keys({"Enter"});
    auto stream = manager_->FindStream(name_);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(Eventually([&] {
      auto cap = client_.CaptureVisiblePane(Context::Background(), name_);
      return cap && cap->find("start") != std::string::npos &&
             early.applied() == stream->last_sequence();
    }));
    auto b = Subscribe(late, "device-late", 80, 24);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    tmux::testing::WriteExecutable(go, "");
    ASSERT_TRUE(Eventually([&] {
      auto cap = client_.CaptureVisiblePane(Context::Background(), name_);
      return cap && cap->find("finished") != std::string::npos;
    }));
    ExpectSameScreen(early, "early viewer");
    ExpectSameScreen(late, "late viewer");
    manager_->Unsubscribe("device-early", a->SubscriptionID);
    manager_->Unsubscribe("device-late", b->SubscriptionID);
  }
}

TEST_F(VerifierTest, FullScreenProgramOnTheAlternateScreen) {
  std::string file = dir_.Join("text.txt");
  {
    std::string text;
    for (int i = 1; i <= 400; ++i) {
      text += Sprintf("%04d line of text 宽字符 with some words to read %s\n", i,
                      i % 3 == 0 ? "and a longer tail that goes on and on past the edge of it" : "");
    }
    ASSERT_TRUE(WriteFileAtomic(file, text, 0600).has_value());
  }
  for (int run = 0; run < repeat_; ++run) {
    SCOPED_TRACE(Sprintf("run %d", run));
    NewSession(run);
    // Lines on the normal screen and in its history, for after the program.
    Keys({"-l", "seq -f 'before %g' 1 60"});
    Keys({"Enter"});
    Keys({"-l", "vi -u NONE -n '" + file + "'"});
    Keys({"Enter"});
    ASSERT_TRUE(Eventually([&] {
      return Display("=" + name_ + ":", "#{alternate_on}") == "1" &&
             client_.CaptureVisiblePane(Context::Background(), name_)->find("0002 line") !=
                 std::string::npos;
    }));
    Viewer first, second;
    auto a = Subscribe(first, "device-first", 100, 30);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_TRUE(a->Alternate);
    ExpectSameScreen(first, "first viewer on open");
    for (int i = 0; i < 5; ++i) Keys({"C-f"});
    Keys({"-l", "15Gwwx"});
    ExpectSameScreen(first, "first viewer after paging");
    // A second, smaller viewer resizes the window; the first resyncs.
    auto b = Subscribe(second, "device-second", 80, 20);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    auto a2 = Subscribe(first, "device-first", 100, 30, a->SubscriptionID);
    ASSERT_TRUE(a2.has_value()) << a2.error().text();
    EXPECT_EQ(a2->Columns, 80);
    EXPECT_EQ(a2->Rows, 20);
    Keys({"C-b"});
    Keys({"-l", "Oinserted 中 line"});
    Keys({"Escape"});
    ExpectSameScreen(first, "first viewer after resize");
    ExpectSameScreen(second, "second viewer");
    Keys({"-l", ":q!"});
    Keys({"Enter"});
    ASSERT_TRUE(Eventually([&] { return Display("=" + name_ + ":", "#{alternate_on}") == "0"; }));
    // Both joined on the alternate screen; their snapshots carried the
    // normal screen beneath it, which is back now.
    ExpectSameScreen(first, "first viewer after the program ends");
    ExpectSameScreen(second, "second viewer after the program ends");
    // A viewer joining now gets the normal screen as it is.
    auto a3 = Subscribe(first, "device-first", 100, 30, a2->SubscriptionID);
    ASSERT_TRUE(a3.has_value()) << a3.error().text();
    EXPECT_FALSE(a3->Alternate);
    ExpectSameScreen(first, "first viewer after a new snapshot");
    Keys({"-l", "echo still-streaming"});
    Keys({"Enter"});
    ExpectSameScreen(first, "first viewer at the prompt");
    manager_->Unsubscribe("device-first", a3->SubscriptionID);
    manager_->Unsubscribe("device-second", b->SubscriptionID);
  }
}

}  // namespace
}  // namespace tiderun::stream
