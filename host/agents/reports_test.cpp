// Report decoding, the state and notice rules, session matching, and the
// notice timings on an injected clock.
#include "host/agents/reports.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tiderun::agents {
namespace {

using namespace std::chrono_literals;

// The member "Tool_Name" still fills ToolName, so names match whatever their letter case, and the
// unknown "extra" member is no error.
TEST(Reports, DecodesTheBase64Payload) {
  // {"hook_event_name":"Stop","background_tasks":[ ],"Tool_Name":"Bash","extra":1}
  auto r = DecodeAgentReport(
      "eyJob29rX2V2ZW50X25hbWUiOiJTdG9wIiwiYmFja2dyb3VuZF90YXNrcyI6WyBdLCJUb29sX05hbWUiOiJCYXNoIiwi"
      "ZXh0cmEiOjF9");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HookEventName, "Stop");
  EXPECT_EQ(r->ToolName, "Bash");
  // The empty list is written with a blank between its brackets and must still count as no pending
  // work. SessionCrons below is absent from the payload and so stays an empty string, which a Stop
  // event treats the same way.
  EXPECT_FALSE(hasPendingWork(r->BackgroundTasks));
  EXPECT_EQ(r->SessionCrons, "");

  EXPECT_TRUE(DecodeAgentReport("e30=") && DecodeAgentReport("bnVsbA=="));  // {} and null
  // Both this and the next input fail in the base64 step: here the padding is missing, there a
  // character follows the padding. The one after them is valid base64 whose content is not JSON,
  // so the prefix shows which step refused it.
  EXPECT_TRUE(DecodeAgentReport("e30").error().text().starts_with("decode agent payload: "));
  EXPECT_TRUE(DecodeAgentReport("e3=0").error().text().starts_with("decode agent payload: "));
  EXPECT_TRUE(DecodeAgentReport("bm9wZQ==").error().text().starts_with("parse agent payload: "));
  // {"tool_name":5}
  EXPECT_TRUE(
      DecodeAgentReport("eyJ0b29sX25hbWUiOjV9").error().text().starts_with("parse agent payload"));
}

// Packs up to three bytes into the top of a 24-bit number and cuts it into four 6-bit indexes,
// writing '=' where no byte was left to fill a character. The single byte 0x01 gives n = 65536,
// indexes 0 and 16, hence "AQ==".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise widen to -1, and
    // its sign bits, once shifted and ORed in, would overwrite the bytes placed before it.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST(Reports, HostilePayloads) {
  // Far beyond the 512 levels the parser accepts. The first case closes every bracket, so depth
  // alone can be the reason for refusal; the second never closes them, yet must report the depth
  // and not the early end.
  const std::string deep(200000, '[');
  struct Case {
    std::string name, payload, error, event;  // empty error: decodes to `event`
  } cases[] = {
      {"deep background tasks",
       R"({"hook_event_name":"Stop","background_tasks":)" + deep + std::string(200000, ']') + "}",
       "parse agent payload: json: nesting deeper than 512 levels", ""},
      {"deep session crons, cut short", R"({"hook_event_name":"Stop","session_crons":)" + deep,
       "parse agent payload: json: nesting deeper than 512 levels", ""},
      {"a directory that is not UTF-8", "{\"hook_event_name\":\"Stop\",\"cwd\":\"/w/\xff\xc3\"}", "",
       "Stop"},
      {"a tool name that is not UTF-8", "{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"x\xff\"}",
       "", "PreToolUse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeAgentReport(Base64(c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Bytes that are not UTF-8 inside a value must not cost the whole report: the event name is
      // still read, so the state can still change.
      EXPECT_EQ(r->HookEventName, c.event);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Reports, StatesAndNoticeKinds) {
  struct Case {
    AgentReport report;
    std::string state, kind;
  };
  auto ev = [](std::string event) { return AgentReport{.HookEventName = std::move(event)}; };
  // State and notice are independent. A Notification sets no state yet may call for a notice,
  // while Stop gives "idle" in each case but "completed" only when neither BackgroundTasks nor
  // SessionCrons lists pending work.
  std::vector<Case> cases = {
      {ev("SessionStart"), "idle", ""},
      {ev("UserPromptSubmit"), "working", ""},
      {{.HookEventName = "PreToolUse", .ToolName = "Bash"}, "working", ""},
      {{.HookEventName = "PreToolUse", .ToolName = "ExitPlanMode"}, "working", "input_required"},
      {{.HookEventName = "PreToolUse", .ToolName = "AskUserQuestion"}, "working", "input_required"},
      {ev("PostToolUseFailure"), "working", ""},
      {ev("PermissionRequest"), "waiting_permission", "permission_required"},
      {ev("PermissionDenied"), "working", ""},
      {ev("SubagentStop"), "working", ""},
      {ev("Stop"), "idle", "completed"},
      {{.HookEventName = "Stop", .BackgroundTasks = "[]", .SessionCrons = "{}"},
       "idle",
       "completed"},
      {{.HookEventName = "Stop", .BackgroundTasks = "[{\"id\":1}]"}, "idle", ""},
      {{.HookEventName = "Stop", .SessionCrons = "\"x\""}, "idle", ""},
      {ev("StopFailure"), "idle", "failed"},
      {ev("Interrupt"), "idle", "failed"},
      {ev("SessionEnd"), "idle", ""},
      {{.HookEventName = "Notification", .NotificationType = "idle_prompt"}, "", "input_required"},
      {{.HookEventName = "Notification", .NotificationType = "agent_needs_input"},
       "",
       "input_required"},
      {{.HookEventName = "Notification", .NotificationType = "agent_completed"}, "", "completed"},
      {{.HookEventName = "Notification", .NotificationType = "other"}, "", ""},
      {ev("Whatever"), "", ""},
  };
  for (const auto& c : cases) {
    // Many cases share an event name, so the trace adds the other fields that tell them apart.
    SCOPED_TRACE(c.report.HookEventName + "/" + c.report.ToolName + c.report.NotificationType +
                 c.report.BackgroundTasks + c.report.SessionCrons);
    EXPECT_EQ(StateForEvent(c.report.HookEventName), c.state);
    EXPECT_EQ(noticeKindForReport(c.report), c.kind);
  }
  for (const char* none : {"", "  ", "null", "[]", " {} "}) EXPECT_FALSE(hasPendingWork(none));
  // The check looks at the JSON text, not at truthiness: 0, false and an empty JSON string are
  // none of the listed empty forms and count as work.
  for (const char* some : {"[1]", "0", "false", "\"\""}) EXPECT_TRUE(hasPendingWork(some));
}

TEST(Reports, NormalizesDirectories) {
  TempDir dir;
  ASSERT_TRUE(SecureMkdirAll(dir.Join("real")));
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  // The expected path is normalised too, because the temporary directory may itself lie behind a
  // symbolic link, as it commonly does on macOS.
  std::string real = normalizeReportDirectory(dir.Join("real"));
  EXPECT_EQ(normalizeReportDirectory(dir.path() + "/link/"), real);
  // This path does not exist, so resolving fails and only the textual cleaning applies: the
  // doubled slash, "." and the trailing slash go, and ".." removes "b".
  EXPECT_EQ(normalizeReportDirectory("/nowhere//a/./b/../c/"), "/nowhere/a/c");
}

TEST(Reports, PicksTheSessionByDirectoryThenTmuxName) {
  auto rec = [](std::string id) {
    return model::TerminalSession{.SessionID = id, .TmuxSessionName = "tr_" + id};
  };
  std::vector<model::TerminalSession> records = {rec("a"), rec("b"), rec("c"), rec("d")};
  // Session "c" has a record but no pane path, so only its tmux name can find it. That works for
  // "/elsewhere", where no pane is, but not for "/w", where the choice is limited to "a" and "b".
  std::map<std::string, std::string> panes = {{"a", "/w"}, {"b", "/w"}, {"d", "/solo"}};
  struct Case {
    std::string name, dir, tmux, want;
    std::map<std::string, std::string> panes;
  };
  std::vector<Case> cases = {
      {"one session in the directory", "/solo", "tr_a", "d", panes},
      {"several: the tmux name decides", "/w", "tr_b", "b", panes},
      {"several without a name match: nothing", "/w", "tr_c", "", panes},
      {"no pane there: the tmux name", "/elsewhere", "tr_c", "c", panes},
      {"no directory: the tmux name", "", "tr_a", "a", panes},
      {"no pane paths known: the tmux name", "/w", "tr_c", "c", {}},
      {"nothing matches", "/elsewhere", "tr_x", "", panes},
      {"empty name matches nothing", "", "", "", panes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickSessionForReport(records, c.panes, c.dir, c.tmux);
    // An empty `want` stands for no session at all.
    EXPECT_EQ(got ? got->SessionID : "", c.want);
  }
}

class AgentTableTest : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1000000s);
  // The lambda reads now_ at each call, so a test moves the table's time just by changing now_,
  // without sleeping.
  AgentTable table_{[this] { return now_; }};
  model::TerminalSession session_{.SessionID = "s1", .DisplayName = "构建"};

  bool Record(const std::string& kind, const std::string& event) {
    return table_.recordAgentNotice(kind, "claude", event, session_).has_value();
  }
};

TEST_F(AgentTableTest, StatesGoStaleAfterTenMinutes) {
  EXPECT_EQ(table_.agentState("s1"), (std::pair<std::string, std::string>{}));
  table_.setAgentState("s1", "working", "codex");
  // The limit is inclusive: at exactly 600 s the state still counts, and one second later both
  // strings come back empty.
  now_ += 600s;
  EXPECT_EQ(table_.agentState("s1"), (std::pair<std::string, std::string>{"working", "codex"}));
  now_ += 1s;
  EXPECT_EQ(table_.agentState("s1"), (std::pair<std::string, std::string>{}));
  table_.setAgentState("s1", "working", "codex");  // stored afresh
  EXPECT_EQ(table_.agentState("s1").first, "working");
  // A notice is recorded first so that the clearing below is shown to remove it along with the
  // state.
  ASSERT_TRUE(Record("failed", "StopFailure"));
  table_.clearAgentState("s1");
  EXPECT_EQ(table_.agentState("s1").first, "");
  EXPECT_TRUE(table_.agentNoticesSnapshot().empty());
}

TEST_F(AgentTableTest, RepeatsAreSuppressed) {
  struct Step {
    std::string kind, event;
    std::chrono::seconds after;  // since the previous step; a dropped notice does not
                                 // move the time repeats are measured from
    bool recorded;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Times add up within a case. The question's repeats arrive 60, 119 and 121 s after it, so only
  // the last passes the 120 s limit. In "another kind replaces", the second "completed" comes 2 s
  // after the first but is kept, because the table remembers only the latest notice, by then
  // "failed".
  std::vector<Case> cases = {
      {"completed within 10 s",
       {{"completed", "Stop", 0s, true}, {"completed", "Stop", 5s, false}}},
      {"completed after 10 s", {{"completed", "Stop", 0s, true}, {"completed", "Stop", 15s, true}}},
      {"permission within 30 s",
       {{"permission_required", "PermissionRequest", 0s, true},
        {"permission_required", "PermissionRequest", 10s, false},
        {"permission_required", "PermissionRequest", 30s, true}}},
      {"input from a notification after a question",
       {{"input_required", "PreToolUse", 0s, true},
        {"input_required", "Notification", 60s, false},
        {"input_required", "Notification", 59s, false},
        {"input_required", "Notification", 2s, true}}},
      {"input from a question is never a repeat",
       {{"input_required", "Notification", 0s, true}, {"input_required", "PreToolUse", 1s, true}}},
      {"failed is never dropped",
       {{"failed", "StopFailure", 0s, true}, {"failed", "Interrupt", 0s, true}}},
      {"another kind replaces",
       {{"completed", "Stop", 0s, true},
        {"failed", "Interrupt", 1s, true},
        {"completed", "Stop", 1s, true}}},
      {"no kind records nothing", {{"", "Stop", 0s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session and a clock that is never reset. Without this, the second case's
    // first "completed" would come 5 s after the one recorded in the first case and be dropped.
    table_.clearAgentState("s1");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      now_ += c.steps[i].after;
      EXPECT_EQ(Record(c.steps[i].kind, c.steps[i].event), c.steps[i].recorded) << "step " << i;
    }
  }
}

TEST_F(AgentTableTest, NoticesAreListedForTwoMinutesNewestFirst) {
  auto first = table_.recordAgentNotice("completed", "codex", "Stop", session_);
  ASSERT_TRUE(first);
  // The id joins the session id and the creation time in nanoseconds, whereas CreatedAtMs holds
  // the same instant in milliseconds: 1000000 s becomes 1000000000.
  EXPECT_EQ(first->NoticeID,
            "s1-" + std::to_string(std::chrono::nanoseconds(now_.time_since_epoch()).count()));
  EXPECT_EQ(first->SessionName, "构建");
  EXPECT_EQ(first->CreatedAtMs, 1000000000);
  // Distinct creation times make the newest-first order definite.
  now_ += 2s;
  model::TerminalSession other{.SessionID = "s2", .DisplayName = "Terminal 2"};
  auto second = table_.recordAgentNotice("failed", "claude", "StopFailure", other);
  auto listed = table_.agentNoticesSnapshot();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], *second);
  EXPECT_EQ(listed[1], *first);
  // The second notice is now 119 s old, just inside the 120 s lifetime, so one listing shows both
  // sides of the limit.
  now_ += 119s;  // the first is 121 s old
  listed = table_.agentNoticesSnapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SessionID, "s2");
  // Deleted from the table, not only hidden: going back in time brings it
  // back no more.
  now_ -= 119s;
  // At this time the first notice would be only 2 s old and listed again had the earlier snapshot
  // merely skipped it.
  EXPECT_EQ(table_.agentNoticesSnapshot().size(), 1u);
}

}  // namespace
}  // namespace tiderun::agents
