// The agent reports on their own, without tmux: matching a report by its
// tmux name, what gets published, and the hook switches in a temporary home
// and state root.
#include "host/session/agent_reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/codec.h"
#include "base/files.h"
#include "host/session/session_testing.h"

namespace tiderun::session {
namespace {

// Gives each test a store in its own temporary state directory and records what AgentReports
// publishes. published_ and notices_ grow together, one entry per call.
class AgentReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns from the helper alone; this wrapper makes it end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(tiderun::testing::OpenState(state_.path(), paths_, store_));
  }

  // An active record, as a create would leave it.
  model::TerminalSession Active() {
    auto reserved = store_->CreateStarting("com.apple.Terminal");
    EXPECT_TRUE(reserved);
    // ASSERT macros can't be used in a function that returns a value, so a failed reservation is
    // reported by EXPECT and answered with an empty record.
    if (!reserved) return {};
    model::TerminalSession record = *reserved;
    record.LifecycleState = model::kLifecycleActive;
    EXPECT_TRUE(store_->Update(record));
    return record;
  }

  // The tmux client keeps its empty Path, so no tmux process is started. With the default
  // arguments there is no state root either, and so no hook installer.
  AgentReports::Options Options(std::string home = "", std::string state_root = "") {
    return AgentReports::Options{
        .store = store_,
        .home = std::move(home),
        .state_root = std::move(state_root),
        .publish_updated =
            [this](const model::TerminalSession& session,
                   const std::optional<model::AgentNotice>& notice) {
              published_.push_back(session.SessionID);
              // An empty string stands for an update published without a notice.
              notices_.push_back(notice ? notice->Kind : "");
            },
    };
  }

  Context ctx_ = Context::Background();
  TempDir state_;
  config::Paths paths_;
  std::shared_ptr<store::Store> store_;
  std::vector<std::string> published_;
  std::vector<std::string> notices_;
};

TEST_F(AgentReportsTest, AReportMatchedByTmuxNameSetsTheStateAndPublishesOnChange) {
  AgentReports reports(Options());
  auto s = Active();
  const std::string tool = Base64Encode(R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})");

  ASSERT_TRUE(reports.HandleAgentReport(ctx_, {.raw = tool, .tmux_session = s.TmuxSessionName}));
  // The report names no agent, so "claude" is the default that HandleAgentReport fills in.
  EXPECT_EQ(reports.agentState(s.SessionID),
            (std::pair<std::string, std::string>{"working", "claude"}));
  ASSERT_EQ(published_, std::vector<std::string>{s.SessionID});
  EXPECT_EQ(notices_, std::vector<std::string>{""});

  // The same state again, and no notice: nothing to publish.
  ASSERT_TRUE(reports.HandleAgentReport(ctx_, {.raw = tool, .tmux_session = s.TmuxSessionName}));
  EXPECT_EQ(published_.size(), 1u);

  // A report for no session is ignored; clearing forgets the state.
  ASSERT_TRUE(reports.HandleAgentReport(ctx_, {.raw = tool, .tmux_session = "tr_none"}));
  // An unmatched report still returns success, so the unchanged count is what shows that it was
  // ignored.
  EXPECT_EQ(published_.size(), 1u);
  reports.clearAgentState(s.SessionID);
  EXPECT_EQ(reports.agentState(s.SessionID).first, "");
}

TEST_F(AgentReportsTest, WithoutAStateRootThereAreNoHooksToSwitch) {
  AgentReports reports(Options());
  // Returns at once without a state root; the calls below then fail because there is no installer.
  reports.BootstrapHooks();
  for (const auto& st : {reports.AgentHooksStatus(), reports.CodexHooksStatus()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), agents::kNoHomeDirectory);
  }
  for (const auto& st : {reports.EnableAgentHooks(), reports.DisableAgentHooks(),
                         reports.EnableCodexHooks(), reports.DisableCodexHooks()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), agents::kNoHomeDirectory);
  }
}

TEST_F(AgentReportsTest, SwitchesChangeTheHooksAndRecordTheChoice) {
  TempDir home;
  AgentReports reports(Options(home.path(), paths_.Root));
  // Disabling comes first, on a home without any settings, and must succeed although there is
  // nothing to remove.
  ASSERT_TRUE(reports.DisableAgentHooks());
  ASSERT_TRUE(reports.AgentHooksStatus());
  // The line above checks that the status could be read; this one checks the status itself.
  EXPECT_FALSE(*reports.AgentHooksStatus());
  EXPECT_TRUE(agents::readHooksPreference(paths_.Root).claudeDisabled);

  ASSERT_TRUE(reports.EnableAgentHooks());
  EXPECT_TRUE(*reports.AgentHooksStatus());
  EXPECT_FALSE(agents::readHooksPreference(paths_.Root).claudeDisabled);
  // The home directory started out empty, so enabling must have created this file. The preference
  // is kept apart from it, under the state root.
  EXPECT_TRUE(ReadFile(home.Join(".claude/settings.json")));
}

}  // namespace
}  // namespace tiderun::session
