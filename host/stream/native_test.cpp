// Native views on a private tmux server: what a natively served viewer's
// terminal emulator shows, how a view ends (and that it ends only once), and
// that nothing of a view (mirror session, client process, thread,
// descriptor) outlives it.
#include "host/stream/native.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "host/stream/manager.h"
#include "host/stream/stream_testing.h"
#include "host/tmux/tmux_testing.h"
#include "testing/vt_screen.h"
#include "proto/native.h"

namespace tiderun::stream {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using tmux::testing::Eventually;

// Subscribe/unsubscribe rounds of the clean-up test.
constexpr int kCycles = 200;
// Viewers running those rounds side by side (kCycles / kCyclers each).
constexpr int kCyclers = 4;

// SubscribeNative sends this one value with each call, so the first view test can rebuild the
// expected opening snapshot with proto::NativeStart and compare it whole.
const std::string kNonce = "00112233445566778899aabbccddeeff";

// Each case feeds a scanner its chunks in order and compares the joined replies. The cases fix
// three rules: a query cut across chunks still counts once complete, a query inside an OSC, DCS,
// APC or PM string is skipped until BEL or ST ends that string, and an overlong sequence does not
// disturb the next one. With 200 zeros before the "c" nothing is answered, yet the plain query
// that follows yields exactly one primary reply.
TEST(NativeRepliesTest, AnswersDeviceAttributeQueriesOnly) {
  const std::string primary = "\x1b[?1;2c";
  const std::string secondary = "\x1b[>0;0;0c";
  struct Case {
    const char* name;
    // One element is one Feed call. In {"abc\x1b", "[c"} the escape arrives at the end of the
    // first call, so the scanner has to remember it until the second.
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"primary", {"\x1b[c"}, primary},
      {"primary with zero", {"\x1b[0c"}, primary},
      {"secondary", {"\x1b[>c"}, secondary},
      {"secondary with zero", {"\x1b[>0c"}, secondary},
      {"secondary split after the bracket", {"\x1b[", ">c"}, secondary},
      {"primary split after escape", {"abc\x1b", "[c"}, primary},
      {"both in one chunk, in order", {"x\x1b[c y \x1b[>c"}, primary + secondary},
      {"escape repeated", {"\x1b\x1b[c"}, primary},
      {"version query unanswered", {"\x1b[>q"}, ""},
      {"other attributes unanswered", {"\x1b[>1c\x1b[?1c\x1b[=c"}, ""},
      {"ordinary sequences", {"\x1b[1;1H\x1b[2J\x1b[?1049h"}, ""},
      {"inside OSC ended by BEL", {"\x1b]0;title \x1b[c\x07"}, ""},
      {"after OSC ended by BEL", {"\x1b]0;t\x07\x1b[c"}, primary},
      {"inside DCS ended by ST", {"\x1bPq\x1b[c\x1b\\"}, ""},
      {"after DCS ended by ST", {"\x1bPq", "data\x1b", "\\\x1b[>c"}, secondary},
      {"string escape not ending the string", {"\x1b]x\x1bq\x1b[c\x07"}, ""},
      {"APC and PM skipped", {"\x1b_\x1b[c\x1b\\\x1b^\x1b[c\x07"}, ""},
      {"parameters too long then recovery",
       {"\x1b[" + std::string(200, '0') + "c", "\x1b[c"}, primary},
      {"128 parameter bytes still a sequence", {"\x1b[" + std::string(128, ';') + "c\x1b[c"},
       primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scanner for each case keeps a sequence or string left open by one case from swallowing
    // the input of the next.
    NativeReplies scanner;
    std::string got;
    for (const auto& chunk : c.chunks) got += scanner.Feed(chunk);
    EXPECT_EQ(got, c.want);
  }
}

// The base line holds 13 fields separated by bars, and the two counts appended to it make the 15
// that the parser accepts; 14 and 16 are both refused. The bad geometry line differs from the good
// one only in its sixth field, which goes from 2 to 30 and so reaches the pane height of 30.
TEST(NativePaneStateTest, Parse) {
  const std::string base = "lumenfold-state-v1|%3|100|30|4|2|0|29|1|0|1|0|1";
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    // Separate from `ok`: a line with two windows or two panes parses well but is not
    // single-paned. The count "01" is accepted too and still does not pass for "1".
    bool single;
    // Compared only when `ok` is false, so the good cases leave it empty.
    const char* err;
  } cases[] = {
      {"single pane", base + "|1|1", true, true, ""},
      {"two windows", base + "|2|1", true, false, ""},
      {"two panes", base + "|1|2", true, false, ""},
      {"counts not exactly 1", base + "|01|1", true, false, ""},
      {"14 fields", base + "|1", false, false, "invalid native pane state"},
      {"16 fields", base + "|1|1|1", false, false, "invalid native pane state"},
      {"empty", "", false, false, "invalid native pane state"},
      {"bad tag", "other|%3|100|30|4|2|0|29|1|0|1|0|1|1|1", false, false,
       "invalid pane checkpoint header"},
      {"bad geometry", "lumenfold-state-v1|%3|100|30|4|30|0|29|1|0|1|0|1|1|1", false, false,
       "checkpoint geometry is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ParseNativePaneState(c.line);
    // The failure text reads the error only if there is one, because a parsed state has none to
    // read.
    ASSERT_EQ(state.has_value(), c.ok) << (state ? "" : state.error().text());
    if (!c.ok) {
      EXPECT_EQ(state.error().text(), c.err);
      continue;
    }
    EXPECT_EQ(state->single_paned, c.single);
    // These values can be fixed here because the good cases share the same base line and differ
    // only in the two counts.
    EXPECT_EQ(state->pane.pane_id, "%3");
    EXPECT_EQ(state->pane.width, 100);
    EXPECT_EQ(state->pane.height, 30);
    EXPECT_TRUE(state->pane.alternate);
  }
}

// A terminal emulator of a given size fed with raw bytes; its rows carry the
// text and the cells whose attributes are not plain, and a last line the
// cursor, so two screens compare (and print) as lists of lines.
class Emulator {
 public:
  Emulator(int cols, int rows) : vt_(cols, rows) {}
  void Write(std::string_view bytes) { vt_.Write(bytes); }
  std::vector<std::string> Rows() const {
    auto out = vt_.Rows(/*attributes=*/true);
    int x = 0, y = 0;
    vt_.Cursor(&x, &y);
    // The cursor goes in as one more line, so two screens with the same text but different cursor
    // positions compare as unequal.
    out.push_back(Sprintf("cursor %d,%d", x, y));
    return out;
  }

 private:
  tiderun::testing::VtScreen vt_;
};

// Fixture for the view tests: a private server with one session, a manager on it and a captured
// log. SetUp notes the thread and descriptor counts before either exists, and TearDown requires
// that closing the manager brings both back, so each test also checks for leaks without code of
// its own.
class NativeViewTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    // With the signal ignored, a write to a pipe or socket whose other end is gone returns an
    // error instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    // A value inherited from the caller's environment could turn the native transport off; it has
    // to go before the manager is built, which is when the setting takes effect.
    unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
    // Taken before the session and the manager start, so whatever these leave running or open
    // shows up as a surplus in TearDown.
    threads_ = testing::ThreadCount();
    fds_ = testing::FdCount();
    StartSession(kName);
    manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
    // Applies to this manager only; a test that puts another one into `manager_` runs with the
    // default wait.
    manager_->settle_wait = 20ms;
    // The sink may be called from the manager's threads while a test reads the log, hence the
    // lock. It captures the fixture, so TearDown has to remove it before the fixture goes away.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
  }
  // The order matters: the manager goes first, so that its closing is still logged and its views
  // are gone before they are looked for. The private server is shut down last, because Mirrors and
  // Clients have to ask it.
  void TearDown() override {
    manager_.reset();
    SetLogSink({});
    // Closing the manager waits for every view's clean-up.
    EXPECT_EQ(Mirrors(), std::vector<std::string>{});
    EXPECT_EQ(Clients(), std::vector<std::string>{});
    // A finished thread can take a moment to vanish from the count, so this polls. It accepts
    // fewer than before, since only a surplus means something was left behind.
    EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() <= threads_; }))
        << testing::ThreadCount() << " threads, " << threads_ << " before";
    EXPECT_TRUE(Eventually([&] { return testing::FdCount() <= fds_; }))
        << testing::FdCount() << " descriptors, " << fds_ << " before";
    PrivateServerTest::TearDown();
  }

  // Returns a copy made under the lock, so the caller can search it while other threads go on
  // logging.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Puts the command and target in front of the caller's arguments: {"-l", ":q!"} becomes
  // send-keys -t =tr_native: -l :q!. A failed assertion here leaves only this helper; the calling
  // test goes on.
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "=" + std::string(kName) + ":"});
    auto sent = client_.Run(Context::Background(), keys);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
  }

  // Runs a tmux command and splits its output into non-empty lines. A failed command gives an
  // empty list, just as a command without output does.
  std::vector<std::string> Lines(const std::vector<std::string>& args) {
    auto out = client_.Run(Context::Background(), args);
    std::vector<std::string> lines;
    if (!out) return lines;
    for (auto& line : SplitLines(TrimSpace(*out))) {
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }
  std::vector<std::string> Mirrors() {
    std::vector<std::string> mirrors;
    for (auto& name : Lines({"list-sessions", "-F", "#{session_name}"})) {
      // The name prefix is what tells a view's mirror from the session under test, which is in the
      // same list.
      if (name.starts_with(kNativeMirrorPrefix)) mirrors.push_back(name);
    }
    return mirrors;
  }
  // Ordinary (not control-mode) clients: "<pid> <session>".
  std::vector<std::string> Clients() {
    std::vector<std::string> clients;
    for (auto& line :
         Lines({"list-clients", "-F", "#{client_control_mode} #{client_pid} #{session_name}"})) {
      // The first column is the control-mode flag. A line "0 4711 name" is kept and cut to "4711
      // name", while one starting with "1 " is a control client and is dropped.
      if (line.starts_with("0 ")) clients.push_back(line.substr(2));
    }
    return clients;
  }

  // Starts a full-screen program in the session and waits until it shows
  // `marker` on the alternate screen.
  void StartProgram(const std::string& command, const std::string& marker) {
    // The -l flag makes tmux type the text as it stands. Enter needs a call of its own without the
    // flag, or its five letters would be typed.
    Keys({"-l", command});
    Keys({"Enter"});
    // The marker alone is not enough: the shell echoes the typed command, which may contain it, as
    // "echo tick" does. Requiring the alternate screen as well makes sure that the program itself
    // has drawn.
    ASSERT_TRUE(Eventually([&] {
      auto cap = client_.CaptureVisiblePane(Context::Background(), kName);
      return Display(Target(), "#{alternate_on}") == "1" && cap &&
             cap->find(marker) != std::string::npos;
    })) << "the program did not start";
  }

  // The "=" asks tmux for an exact name rather than a prefix match, and the colon marks the name
  // as a session, so its current window and pane are meant.
  std::string Target() { return "=" + std::string(kName) + ":"; }

  // Asks for the native transport, but success does not promise it: an unsuitable pane is served
  // raw, so callers check Transport. `replace` is the id of the subscription this one takes over,
  // empty for none.
  Result<SubscribeResult> SubscribeNative(const std::shared_ptr<EventRecorder>& events,
                                          const std::string& device, int cols, int rows,
                                          const std::string& replace = "") {
    return manager_->SubscribeReplacing(Context::Background(), "session-1", kName, device,
                                        events->Publisher(), cols, rows, kTransportNative, kNonce,
                                        replace);
  }

  // Feeds the native packets received so far (numbered 1, 2, ... with no
  // hole) into the emulator, from packet `*applied` + 1 on.
  void Apply(const std::shared_ptr<EventRecorder>& events, const std::string& epoch,
             Emulator& emulator, uint64_t* applied) {
    // The recorder returns its whole history each time, so packets up to `*applied` are skipped.
    // With 3 applied, numbers 1 to 3 are passed over and the next output must be 4. Gap events are
    // left to the tests that count them.
    for (const auto& e : events->Events()) {
      if (e.type != "terminal.output" || e.sequence <= *applied) continue;
      ASSERT_EQ(e.sequence, *applied + 1) << "hole in the native packets";
      auto packet = proto::ParseNativePacket(e.data);
      ASSERT_TRUE(packet.has_value()) << packet.error().text();
      ASSERT_EQ(packet->kind, 'D');
      // The epoch expected in a packet is the subscription id, which ExpectSameScreen passes in,
      // so a packet from another view would fail here.
      ASSERT_EQ(packet->epoch, epoch);
      emulator.Write(packet->data);
      *applied = e.sequence;
    }
  }

  // What a terminal shows for the pane: tmux's own capture of it (with
  // colours and attributes, cursor and modes) written to an emulator.
  std::vector<std::string> PaneRows(int cols, int rows) {
    // A new emulator is filled from a new capture on each call, so nothing of an earlier screen
    // can hide a difference. If the capture fails, the failure is recorded and a blank screen is
    // returned.
    auto snap = manager_->Snapshot(Context::Background(), kName);
    EXPECT_TRUE(snap.has_value()) << snap.error().text();
    Emulator pane(cols, rows);
    if (snap) pane.Write(snap->payload);
    return pane.Rows();
  }

  // Waits until the viewer's screen equals the pane's, then requires it.
  void ExpectSameScreen(const std::shared_ptr<EventRecorder>& events, const SubscribeResult& sub,
                        Emulator& emulator, uint64_t* applied, const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> mine, theirs;
    // The program may draw between reading the packets and capturing the pane, so a single
    // mismatch proves nothing. Both sides are read again until they agree or ten seconds pass, and
    // the table below shows the last attempt.
    bool same = Eventually(
        [&] {
          Apply(events, sub.SubscriptionID, emulator, applied);
          mine = emulator.Rows();
          theirs = PaneRows(sub.Columns, sub.Rows);
          return mine == theirs;
        },
        10s);
    if (same) return;
    std::string table;
    // Runs to the longer of the two lists, with an empty string for a missing row, so a difference
    // in length is shown too. A star marks the rows that differ.
    for (size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
      std::string a = i < mine.size() ? mine[i] : "";
      std::string b = i < theirs.size() ? theirs[i] : "";
      table += Sprintf("%s %3zu | %s\n      | %s\n", a == b ? " " : "*", i, a.c_str(), b.c_str());
    }
    ADD_FAILURE() << "native viewer's screen differs from the pane (viewer, then pane):\n"
                  << table;
  }

  // Static, so the lambdas given to WaitFor can call it without capturing the fixture. Each
  // comparison adds 0 or 1.
  static int Gaps(const std::vector<model::Event>& events) {
    int n = 0;
    for (const auto& e : events) n += e.type == "terminal.gap";
    return n;
  }

  // Writes 300 lines, far more than the 26 rows of the view, so that paging really redraws. They
  // mix colours, bold, backgrounds and double-width characters, where cell attributes and cursor
  // columns are easiest to get wrong.
  std::string WriteColourFile() {
    std::string file = dir_.Join("colours.txt");
    std::string text;
    for (int i = 1; i <= 300; ++i) {
      // For i = 4 this gives foreground 35, "0004", background 44 and the long tail; for i = 7 it
      // wraps to foreground 31 and background 40, without the tail. The word "tail" is what the
      // paging test searches for.
      text += Sprintf("\x1b[3%dm%04d\x1b[0m line \x1b[1mbold\x1b[0m 宽字符 \x1b[4%d;37mback\x1b[0m %s\n",
                      i % 7 + 1, i, i % 7, i % 4 == 0 ? "and a long tail running on and on" : "");
    }
    EXPECT_TRUE(WriteFileAtomic(file, text, 0600).has_value());
    return file;
  }

  static constexpr char kName[] = "tr_native";
  std::unique_ptr<Manager> manager_;
  // Guards `log_`, which the log sink fills and Log copies.
  std::mutex log_mu_;
  std::string log_;
  int threads_ = 0;
  int fds_ = 0;
};

// Follows one view through its whole life: the answer to the subscribe call, the mirror on the
// server, the same screen as the pane after several redraws, the refusal of snapshots, and an end
// without a gap.
TEST_F(NativeViewTest, FullScreenProgramLooksAsOnAnAttachedTerminal) {
  std::string file = WriteColourFile();
  StartProgram("less -R '" + file + "'", "0002");
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 90, 26);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  EXPECT_EQ(sub->Transport, kTransportNative);
  EXPECT_TRUE(sub->Alternate);
  EXPECT_TRUE(sub->CanReplace);
  EXPECT_EQ(sub->Sequence, 0u);
  EXPECT_EQ(sub->Columns, 90);
  EXPECT_EQ(sub->Rows, 26);
  auto start = proto::NativeStart(sub->SubscriptionID, kNonce, 90, 26);
  ASSERT_TRUE(start.has_value());
  // The snapshot of a native view is only this start record; the picture itself arrives in the
  // numbered packets, which is why Sequence is 0 here and the first packet is 1.
  EXPECT_EQ(sub->Snapshot, *start);
  EXPECT_NE(Log().find("transport=tmux-native-v1"), std::string::npos) << Log();

  // The mirror: grouped with the session, status line off, one read-only
  // client of the pane's size.
  auto mirrors = Mirrors();
  ASSERT_EQ(mirrors.size(), 1u);
  // The rest of the name after the prefix is 32 characters long.
  EXPECT_EQ(mirrors[0].size(), std::string(kNativeMirrorPrefix).size() + 32);
  // Both targets are asked for group and window and must agree; "off" in the expected text stands
  // where the mirror reports its status line.
  EXPECT_EQ(Display("=" + mirrors[0] + ":", "#{session_group} #{status} #{window_id}"),
            Display(Target(), "#{session_group} off #{window_id}"));
  // The client attaches as a process of its own, so the server may list it only some time after
  // the subscribe call has returned.
  EXPECT_TRUE(Eventually([&] {
    return Lines({"list-clients", "-t", "=" + mirrors[0], "-F",
                  "#{client_readonly} #{client_width}x#{client_height}"}) ==
           std::vector<std::string>{"1 90x26"};
  }));
  EXPECT_EQ(manager_->native_view_count(), 1u);

  // Sized from the answer rather than from the request, because the answer tells what the pane
  // really has.
  Emulator emulator(sub->Columns, sub->Rows);
  uint64_t applied = 0;
  ExpectSameScreen(events, *sub, emulator, &applied, "on open");
  Keys({"-l", "  "});  // two pages on
  // The search makes the program jump and mark its matches, so attributes change along with the
  // text.
  Keys({"-l", "/tail"});
  Keys({"Enter"});
  ExpectSameScreen(events, *sub, emulator, &applied, "after paging and searching");
  Keys({"-l", "g"});
  ExpectSameScreen(events, *sub, emulator, &applied, "back at the top");

  // The viewer's emulator holds the client's screen: no snapshot for that
  // device, but for others (and without a device) as before.
  auto refused = manager_->SnapshotForDevice(Context::Background(), kName, "device-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "native terminal recovery requires a new subscription");
  EXPECT_TRUE(manager_->SnapshotForDevice(Context::Background(), kName, "device-b").has_value());
  EXPECT_TRUE(manager_->Snapshot(Context::Background(), kName).has_value());

  // Unsubscribing stops the view without a gap and removes the mirror.
  manager_->Unsubscribe("device-a", sub->SubscriptionID);
  // The clean-up goes on after Unsubscribe returns, so both the mirror and the count are polled.
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty() && manager_->native_view_count() == 0; }));
  EXPECT_TRUE(Clients().empty());
  EXPECT_EQ(Gaps(events->Events()), 0);
  for (const auto& e : events->Events()) {
    EXPECT_EQ(e.type, "terminal.output");
    EXPECT_EQ(e.subscription_id, sub->SubscriptionID);
    EXPECT_EQ(e.device_id, "device-a");
    EXPECT_EQ(e.session_id, "session-1");
  }
}

TEST_F(NativeViewTest, LeavingTheAlternateScreenEndsTheViewWithOneGap) {
  StartProgram("vi -u NONE -n", "~");
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_EQ(sub->Transport, kTransportNative);
  // Waits for the first event, so that the program is closed under a view that is already
  // delivering.
  ASSERT_TRUE(events->WaitFor([](const auto& e) { return !e.empty(); }));

  Keys({"-l", ":q!"});
  Keys({"Enter"});
  ASSERT_TRUE(events->WaitFor([](const auto& e) { return Gaps(e) > 0; }));
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty() && manager_->native_view_count() == 0; }));
  std::this_thread::sleep_for(300ms);  // room for a wrong second gap
  auto all = events->Events();
  EXPECT_EQ(Gaps(all), 1);
  auto found = std::find_if(all.begin(), all.end(),
                            [](const model::Event& e) { return e.type == "terminal.gap"; });
  ASSERT_NE(found, all.end());
  const model::Event& gap = *found;
  EXPECT_EQ(gap.schema_version, 1);
  EXPECT_EQ(gap.device_id, "device-a");
  EXPECT_EQ(gap.session_id, "session-1");
  EXPECT_EQ(gap.subscription_id, sub->SubscriptionID);
  // A gap stands outside the packet numbering: it carries 0 and no data, whereas packets count
  // from 1.
  EXPECT_EQ(gap.sequence, 0u);
  EXPECT_TRUE(gap.data.empty());
  EXPECT_GT(gap.created_at_ms, 0);
  // The log shortens the subscription id to its first eight characters.
  EXPECT_NE(Log().find("[termdiag] native.invalidated sub=" + sub->SubscriptionID.substr(0, 8) +
                       " reason=pane-mode-or-size-changed"),
            std::string::npos)
      << Log();

  // The subscription stays until replaced: snapshots stay refused for the
  // device, and the replacement is served raw now that the program is gone.
  auto refused = manager_->SnapshotForDevice(Context::Background(), kName, "device-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kNativeRecoveryRequired);
  // Native is asked for again and the old id is handed over as the one to replace. The pane is
  // back on its normal screen, so the answer is raw, and with a raw subscription the device may
  // take snapshots again.
  auto again = SubscribeNative(events, "device-a", 80, 24, sub->SubscriptionID);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Transport, kTransportRaw);
  EXPECT_FALSE(again->Alternate);
  EXPECT_TRUE(manager_->SnapshotForDevice(Context::Background(), kName, "device-a").has_value());
  manager_->Unsubscribe("device-a", again->SubscriptionID);
}

// The view was opened for 80 by 24 and cannot follow the pane to 70 by 20, so it ends with the
// same reason as on leaving the alternate screen.
TEST_F(NativeViewTest, ResizingThePaneEndsTheView) {
  StartProgram("vi -u NONE -n", "~");
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_EQ(sub->Transport, kTransportNative);
  EXPECT_TRUE(manager_->ResizeForDevice("session-1", "device-a", 70, 20));
  ASSERT_TRUE(events->WaitFor([](const auto& e) { return Gaps(e) > 0; }));
  // Read without waiting, so the reason has to be logged before the gap reaches the viewer.
  EXPECT_NE(Log().find("reason=pane-mode-or-size-changed"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty(); }));
  manager_->Unsubscribe("device-a", sub->SubscriptionID);
}

TEST_F(NativeViewTest, KillingTheClientEndsTheViewWithClientExit) {
  StartProgram("vi -u NONE -n", "~");
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_EQ(sub->Transport, kTransportNative);
  std::vector<std::string> clients;
  // The assignment inside the condition keeps the list that passed, so the pid below comes from
  // the same answer that showed exactly one client.
  ASSERT_TRUE(Eventually([&] { return (clients = Clients()).size() == 1; }));
  // The line is "<pid> <session>", and stol stops at the space.
  pid_t pid = static_cast<pid_t>(std::stol(clients[0]));
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  ASSERT_TRUE(events->WaitFor([](const auto& e) { return Gaps(e) > 0; }));
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty() && manager_->native_view_count() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Gaps(events->Events()), 1);
  EXPECT_NE(Log().find("[termdiag] native.invalidated sub=" + sub->SubscriptionID.substr(0, 8) +
                       " reason=client-exit"),
            std::string::npos)
      << Log();
  // The death of the client can also surface as a failed read from its terminal. The view has to
  // report the exit as the cause, and not the read error that comes with it.
  EXPECT_EQ(Log().find("reason=pty-read"), std::string::npos);
  manager_->Unsubscribe("device-a", sub->SubscriptionID);
}

// Three reasons to fall back to raw, each set up so that it is the only one at work. The subscribe
// call succeeds in all of them, and no mirror is left on the server.
TEST_F(NativeViewTest, PanesThatDoNotSuitAreServedRaw) {
  auto raw_expected = [&](const char* why) {
    SCOPED_TRACE(why);
    auto events = std::make_shared<EventRecorder>();
    auto sub = SubscribeNative(events, "device-a", 80, 24);
    ASSERT_TRUE(sub.has_value()) << sub.error().text();
    EXPECT_EQ(sub->Transport, kTransportRaw);
    EXPECT_TRUE(Mirrors().empty());
    EXPECT_EQ(manager_->native_view_count(), 0u);
    // Served raw: snapshots for the device work.
    EXPECT_TRUE(manager_->SnapshotForDevice(Context::Background(), kName, "device-a").has_value());
    // The same device is used for the next reason, so this subscription has to be gone first.
    manager_->Unsubscribe("device-a", sub->SubscriptionID);
  };
  raw_expected("normal screen");

  StartProgram("vi -u NONE -n", "~");
  // The setting is read when the manager is built. It is set just for that line and removed at
  // once, and the manager still reports native as disabled afterwards.
  setenv("TIDERUN_ENABLE_NATIVE_TUI", "0", 1);
  manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
  unsetenv("TIDERUN_ENABLE_NATIVE_TUI");
  EXPECT_FALSE(manager_->native_enabled());
  raw_expected("transport disabled");

  // A manager built with the variable unset allows native again, so the second pane alone explains
  // the raw answer.
  manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
  // With -d the new pane does not become the active one: the full-screen program stays current and
  // only the number of panes changes.
  ASSERT_TRUE(client_.Run(Context::Background(), {"split-window", "-d", "-t", Target()}));
  raw_expected("two panes");
}

// Closing the manager and closing a session both finish the clean-up before they return, so the
// checks after them do not poll. Neither sends a gap, since the views end on purpose.
TEST_F(NativeViewTest, SessionStopAndManagerCloseRemoveMirrors) {
  StartProgram("vi -u NONE -n", "~");
  auto events = std::make_shared<EventRecorder>();
  auto a = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_EQ(a->Transport, kTransportNative);
  auto b = SubscribeNative(events, "device-b", 80, 24);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  ASSERT_EQ(b->Transport, kTransportNative);
  ASSERT_EQ(Mirrors().size(), 2u);

  // Closing the manager (the daemon's shutdown) waits for the mirrors.
  manager_->Close();
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_TRUE(Clients().empty());
  EXPECT_EQ(manager_->native_view_count(), 0u);
  EXPECT_EQ(Gaps(events->Events()), 0);

  // Stopping a session does the same for its views.
  manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
  auto c = SubscribeNative(events, "device-c", 80, 24);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_EQ(c->Transport, kTransportNative);
  ASSERT_EQ(Mirrors().size(), 1u);
  auto closed = manager_->CloseSession(Context::Background(), kName);
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_EQ(manager_->native_view_count(), 0u);
  // Once CloseSession has run, the manager turns new subscriptions for that name away with an
  // error instead of falling back to raw.
  auto refused = SubscribeNative(events, "device-c", 80, 24);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kSessionClosing);
  EXPECT_EQ(Gaps(events->Events()), 0);
}

// Four threads run 50 rounds each, 200 in total, against one shared stream. What a single round
// leaves behind would add up and show in the counts at the end.
TEST_F(NativeViewTest, ManySubscriptionsLeaveNothingBehind) {
  StartProgram("vi -u NONE -n", "~");
  // A raw viewer keeps the stream up, so every round only starts and ends a
  // view.
  auto keeper = std::make_shared<EventRecorder>();
  auto raw = manager_->Subscribe(Context::Background(), "session-1", kName, "device-keep",
                                 keeper->Publisher(), 80, 24);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  // Measured with the raw viewer already running, so its threads and descriptors belong to the
  // baseline and only those of the views can exceed it.
  const int threads = testing::ThreadCount();
  const int fds = testing::FdCount();
  auto events = std::make_shared<EventRecorder>();
  std::vector<std::thread> cyclers;
  std::atomic<int> served{0};
  // Threads note their failures in a list under this lock, and the test compares it once after the
  // join, which prints the failed rounds together.
  std::mutex failures_mu;
  std::vector<std::string> failures;
  for (int t = 0; t < kCyclers; ++t) {
    cyclers.emplace_back([&, t] {
      // A device per thread keeps the rounds apart, so Unsubscribe in one thread names only its
      // own view.
      const std::string device = "device-" + std::to_string(t);
      for (int i = 0; i < kCycles / kCyclers; ++i) {
        auto sub = SubscribeNative(events, device, 80, 24);
        if (!sub || sub->Transport != kTransportNative) {
          std::lock_guard lock(failures_mu);
          failures.push_back(Sprintf("%s round %d: %s", device.c_str(), i,
                                     sub ? sub->Transport.c_str() : sub.error().text().c_str()));
          continue;
        }
        // Counted only for rounds that were really served natively, so a total of 200 rules out
        // rounds that passed by falling back to raw.
        ++served;
        manager_->Unsubscribe(device, sub->SubscriptionID);
      }
    });
  }
  for (auto& t : cyclers) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(served.load(), kCycles);
  EXPECT_TRUE(Eventually([&] { return manager_->native_view_count() == 0; }));
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_TRUE(Clients().empty());
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() <= threads; }))
      << testing::ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return testing::FdCount() <= fds; }))
      << testing::FdCount() << " descriptors, " << fds << " before";
  EXPECT_EQ(Gaps(events->Events()), 0);
  auto stream = manager_->FindStream(kName);
  ASSERT_NE(stream, nullptr);
  // The raw viewer is the one subscriber left, which shows that the rounds removed their
  // subscriptions from the stream as well as their mirrors.
  EXPECT_EQ(stream->SubscriberCount(), 1u);
  EXPECT_EQ(stream->native_view_count(), 0u);
  manager_->Unsubscribe("device-keep", raw->SubscriptionID);
}

// A subscription or its stream that closes while the view starts ends the
// subscribe call with its own error; the mirror and the client are removed
// before the call returns, and no gap is sent (the viewer learns of it from
// the answer).
TEST_F(NativeViewTest, ClosingDuringNativeStartupEndsTheCallAndRemovesTheMirror) {
  StartProgram("vi -u NONE -n", "~");
  struct Case {
    const char* what;
    const char* error;
  };
  const Case cases[] = {
      {"subscription", "subscription closed during native startup"},
      {"terminal", "terminal closed during native startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A raw viewer keeps the stream up while the native one goes away.
    auto keeper = std::make_shared<EventRecorder>();
    auto raw = manager_->Subscribe(Context::Background(), "session-1", kName, "device-keep",
                                   keeper->Publisher(), 80, 24);
    ASSERT_TRUE(raw.has_value()) << raw.error().text();
    size_t mirrors_during = 0;
    // Called inside the subscribe call, between the creation of the mirror and the attaching of
    // the client, which makes the close land at the same point in each run.
    manager_->before_native_attach = [&](const std::string& id) {
      mirrors_during = Mirrors().size();
      if (std::string(c.what) == "subscription") {
        // Ends just the subscription being started; the other branch fails the whole stream, the
        // raw viewer's included. The subscribe call has to tell the two apart in its error.
        manager_->Unsubscribe("device-a", id);
      } else {
        manager_->FindStream(kName)->Fail(Error(kStreamClosed));
      }
    };
    auto events = std::make_shared<EventRecorder>();
    auto sub = SubscribeNative(events, "device-a", 80, 24);
    // The hook refers to variables of this round, so it is removed before an assertion can leave
    // the scope, and before the next subscription could call it.
    manager_->before_native_attach = nullptr;
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error().text(), c.error);
    // Shows that the hook ran while a mirror existed; without it, the empty list below could also
    // mean that none was ever made.
    EXPECT_EQ(mirrors_during, 1u);
    EXPECT_TRUE(Mirrors().empty());
    EXPECT_TRUE(Clients().empty());
    EXPECT_EQ(manager_->native_view_count(), 0u);
    EXPECT_EQ(Gaps(events->Events()), 0);
    manager_->Unsubscribe("device-keep", raw->SubscriptionID);
  }
  // Nothing of it stays in the way of the next view.
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  EXPECT_EQ(sub->Transport, kTransportNative);
  manager_->Unsubscribe("device-a", sub->SubscriptionID);
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty(); }));
}

// The client's device-attribute query cannot be answered: one gap, the
// view's clean-up, and the viewer can subscribe again.
TEST_F(NativeViewTest, AFailedReplyEndsTheViewWithOneGap) {
  StartProgram("vi -u NONE -n", "~");
  // The switch is static and so shared by all views. The destructor turns it off even if an
  // assertion leaves the test early, so later tests are not affected.
  struct Reset {
    ~Reset() { NativeView::fail_reply_writes_for_testing = false; }
  } reset;
  // Set before subscribing, because the client may send its query as soon as it starts.
  NativeView::fail_reply_writes_for_testing = true;
  auto events = std::make_shared<EventRecorder>();
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  // The call itself succeeds. The reply fails only once the view is running, so the viewer learns
  // of it through the gap.
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_EQ(sub->Transport, kTransportNative);
  ASSERT_TRUE(events->WaitFor([](const auto& e) { return Gaps(e) > 0; }));
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty() && manager_->native_view_count() == 0; }));
  EXPECT_TRUE(Clients().empty());
  std::this_thread::sleep_for(200ms);  // room for a wrong second gap
  EXPECT_EQ(Gaps(events->Events()), 1);
  EXPECT_NE(Log().find("[termdiag] native.invalidated sub=" + sub->SubscriptionID.substr(0, 8) +
                       " reason=reply-failed"),
            std::string::npos)
      << Log();
  // Turned off here rather than left to the destructor, because the next view needs its replies to
  // go through. The program is still on the alternate screen, so that view is native again.
  NativeView::fail_reply_writes_for_testing = false;
  auto again = SubscribeNative(events, "device-a", 80, 24, sub->SubscriptionID);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Transport, kTransportNative);
  manager_->Unsubscribe("device-a", again->SubscriptionID);
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty(); }));
}

// A viewer that stops taking packets while the program keeps drawing loses
// the view once 128 packets wait: one gap, and the view is cleaned up.
TEST_F(NativeViewTest, AViewerThatFallsBehindLosesTheViewWithOneGap) {
  // The printf switches to the alternate screen, which a native view needs, and the endless loop
  // keeps output coming so that the waiting packets pile up.
  StartProgram("printf '\\033[?1049h'; while :; do echo tick; done", "tick");
  auto events = std::make_shared<EventRecorder>();
  // Shared with the delivery thread, which may outlive this frame a moment.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  // Holds output events only. The gap is awaited while `hold` is still set, so it has to reach the
  // recorder although a packet is stuck in this gate.
  events->gate = [hold](const model::Event& e) -> Status {
    while (hold->load() && e.type == "terminal.output") std::this_thread::sleep_for(2ms);
    return {};
  };
  // Opens the gate if an assertion leaves the test early; otherwise the delivery thread would wait
  // in it for good.
  struct Release {
    std::shared_ptr<std::atomic<bool>> hold;
    ~Release() { *hold = false; }
  } release{hold};
  auto sub = SubscribeNative(events, "device-a", 80, 24);
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_EQ(sub->Transport, kTransportNative);
  ASSERT_TRUE(events->WaitFor([](const auto& e) { return Gaps(e) > 0; }));
  EXPECT_TRUE(Eventually([&] { return Mirrors().empty() && manager_->native_view_count() == 0; }));
  EXPECT_TRUE(Clients().empty());
  *hold = false;
  // Gives the released packet and a possible second gap time to arrive before the events are
  // counted.
  std::this_thread::sleep_for(200ms);
  auto all = events->Events();
  EXPECT_EQ(Gaps(all), 1);
  // The packets taken before the gap carry no hole.
  uint64_t last = 0;
  for (const auto& e : all) {
    if (e.type != "terminal.output") continue;
    // Packets lost to the overflow may be missing only at the end: those recorded run 1, 2, 3 and
    // so on without a break.
    EXPECT_EQ(e.sequence, last + 1);
    last = e.sequence;
  }
  EXPECT_NE(Log().find("[termdiag] native.invalidated sub=" + sub->SubscriptionID.substr(0, 8) +
                       " reason=queue-overflow"),
            std::string::npos)
      << Log();
  manager_->Unsubscribe("device-a", sub->SubscriptionID);
  // Stops the endless loop in the pane, which ending the view does not do.
  Keys({"C-c"});
}

}  // namespace
}  // namespace tiderun::stream
