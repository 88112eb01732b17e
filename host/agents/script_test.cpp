// The hook script as the agents run it: against a stand-in socket to see the
// exact line it sends, and end to end against the real daemon, run from
// inside the panes of the daemon's own tmux server.
#include "host/agents/script.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/agents/hooks.h"
#include "host/agents/reports.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "host/tmux/client.h"
#include "host/tmux/tmux_testing.h"
#include "testing/testing.h"
#include "testing/wait.h"

namespace tiderun::agents {
namespace {

using namespace std::chrono_literals;
using tiderun::testing::WaitFor;

// Listens where the host's socket would be, takes every line sent to it and
// answers each connection with `reply` before closing it.
class StandInHost {
 public:
  StandInHost(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StandInHost() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Loop() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string line;
      char c;
      while (read(conn, &c, 1) == 1 && c != '\n') line += c;
      {
        // Kept before answering: the script may end as soon as it has the
        // answer, and the test reads the lines then.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      (void)!write(conn, reply_.data(), reply_.size());
      close(conn);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script may end before reading its input (no host to report to);
    // feeding it must then fail, not end the test binary, as in the daemon.
    signal(SIGPIPE, SIG_IGN);
    root_ = dir_.Join("state 'root'");
    ASSERT_TRUE(SecureMkdirAll(root_));
    script_ = JoinPath(root_, "claude-hook.sh");
    ASSERT_TRUE(WriteFileAtomic(script_, HookScript(root_), 0700));
  }

  // Runs the script outside tmux, returning what it printed.
  std::string RunScript(const std::string& payload, std::vector<std::string> args = {}) {
    args.insert(args.begin(), script_);
    auto ran = tiderun::Run(Context::Background(),
                            {.path = "/bin/sh",
                             .args = args,
                             .env = {{"TMUX_PANE", std::nullopt}, {"TMUX", std::nullopt}},
                             .input = payload,
                             .timeout = 30s});
    EXPECT_TRUE(ran && ran->exit_code == 0);
    return ran ? ran->out : "";
  }

  TempDir dir_;
  std::string root_, script_;
};

TEST_F(ScriptTest, WithoutAHostItEndsQuietly) {
  EXPECT_EQ(RunScript(R"({"cwd":"/w"})"), "");
  EXPECT_EQ(RunScript(R"({"cwd":"/w"})", {"approval"}), "");
}

TEST_F(ScriptTest, SendsOneLineWhoseValuesCannotBreakIt) {
  struct Case {
    std::string name, payload;
    std::vector<std::string> args;
    std::string cwd, agent;  // what the line carries; empty cwd: nothing sent
  };
  std::vector<Case> cases = {
      {"empty input sends nothing", "", {}, "", ""},
      {"no cwd sends nothing", R"({"hook_event_name":"Stop"})", {}, "", ""},
      {"the last cwd",
       "{\"cwd\": \"/a\",\n \"x\": {\"cwd\" : \"/w/b c\"}}",
       {},
       "/w/b c",
       "claude"},
      {"codex by argument", R"({"cwd":"/w"})", {"codex"}, "/w", "codex"},
      {"a quote drops the cwd", R"({"cwd":"/w/a\"},\"x\":\"b"})", {}, "", ""},
      {"a backslash drops the cwd", R"({"cwd":"/w/a\\b"})", {}, "", ""},
      {"a cwd that is not UTF-8 is dropped", "{\"cwd\":\"/w/\xff\"}", {}, "", ""},
      {"a cut UTF-8 sequence is dropped", "{\"cwd\":\"/w/\xe4\xb8\"}", {}, "", ""},
      {"UTF-8 passes", "{\"cwd\":\"/w/中文 😀\"}", {}, "/w/中文 😀", "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    {
      StandInHost host(JoinPath(root_, "tiderun.sock"), "{}\n");
      RunScript(c.payload, c.args);
      lines = host.Lines();
      unlink(JoinPath(root_, "tiderun.sock").c_str());
    }
    if (c.cwd.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    auto sent = ParseJson(lines[0]);
    ASSERT_TRUE(sent) << lines[0];
    EXPECT_EQ((*sent)["method"], "agent.event");
    EXPECT_TRUE((*sent)["id"].get<std::string>().starts_with("agent-"));
    EXPECT_EQ((*sent)["params"]["cwd"], c.cwd);
    EXPECT_EQ((*sent)["params"]["agent"], c.agent);
    EXPECT_EQ((*sent)["params"]["tmuxSession"], "");
    // The payload arrives whole.
    auto report = DecodeAgentReport((*sent)["params"]["raw"].get<std::string>());
    ASSERT_TRUE(report) << report.error().text();
  }
}

TEST_F(ScriptTest, ApprovalModePrintsTheDecision) {
  const std::string deny =
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})"
      "\n";
  const std::string allow =
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"
      "\n";
  struct Case {
    std::string reply, tool, output;
  };
  std::vector<Case> cases = {
      {R"({"version":1,"id":"x","result":{"decision":"allow-always"}})", "Bash",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"localSettings"}]}}})"
       "\n"},
      {R"({"version":1,"id":"x","result":{"decision":"allow-always"}})", R"(Ba\"sh)", allow},
      {R"({"result":{"decision":"allow"}})", "Bash", allow},
      {R"({"result":{"decision":"local"}})", "Bash", ""},
      {R"({"result":{"decision":"Allow"}})", "Bash", deny},
      {"", "Bash", deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.tool);
    StandInHost host(JoinPath(root_, "tiderun.sock"), c.reply.empty() ? "" : c.reply + "\n");
    std::string out = RunScript(R"({"cwd":"/w","tool_name":")" + c.tool + R"("})", {"approval"});
    EXPECT_EQ(out, c.output);
    auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ((*ParseJson(lines[0]))["params"]["timeoutMs"], 60000);
    unlink(JoinPath(root_, "tiderun.sock").c_str());
  }
}

// The real daemon with a private state root, its own tmux server and headless
// windows. Hook scripts run inside its panes under a stand-in agent: a copy
// of /bin/sh under another name, so that the pane's foreground program is not
// a shell while the agent "runs".
class DaemonHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start());
    tmux_ =
        tmux::Client{tmux::testing::SystemTmux(), JoinPath(daemon_.root(), "tmux/tiderun.sock")};
    agent_ = files_.Join("fake-agent");
    auto sh = ReadFile("/bin/sh");
    ASSERT_TRUE(sh);
    ASSERT_TRUE(WriteFileAtomic(agent_, *sh, 0755));
  }

  Json Call(const std::string& method) {
    auto r = testing::CallMethod(daemon_.socket(), method);
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)["result"] : Json();
  }
  model::TerminalSession Create() {
    Json s = Call("session.create")["session"];
    return {.SessionID = s["sessionId"], .TmuxSessionName = s["tmuxSessionName"]};
  }
  Json SessionIn(const Json& snap, const std::string& id) {
    for (const auto& s : snap["sessions"]) {
      if (s["sessionId"] == id) return s;
    }
    return Json();
  }
  std::string StateOf(const std::string& id) {
    Json s = SessionIn(Call("state.get"), id);
    return s.contains("agentState")
               ? s["agentState"].get<std::string>() + "/" + s["agent"].get<std::string>()
               : "";
  }
  std::string Payload(const std::string& json) {
    std::string path = files_.Join("payload-" + std::to_string(++payloads_) + ".json");
    EXPECT_TRUE(WriteFileAtomic(path, json));
    return path;
  }
  std::string Hook(const std::string& script, const std::string& payload) {
    return "/bin/sh " + ShellQuote(script) + " < " + ShellQuote(payload);
  }
  // Types a command line into the pane as a user would.
  void Type(const std::string& session, const std::string& line) {
    ASSERT_TRUE(
        tmux_.Run(Context::Background(), {"send-keys", "-t", "=" + session + ":", "-l", line}));
    ASSERT_TRUE(
        tmux_.Run(Context::Background(), {"send-keys", "-t", "=" + session + ":", "Enter"}));
  }
  std::string ClaudeScript() { return JoinPath(daemon_.root(), "hooks/claude-hook.sh"); }
  std::string CodexScript() { return JoinPath(daemon_.root(), "hooks/codex-hook.sh"); }

  testing::Daemon daemon_{{}};
  tmux::Client tmux_;
  TempDir files_;
  std::string agent_;
  int payloads_ = 0;
};

TEST_F(DaemonHooksTest, ClaudeReportsFromItsPaneUntilItExits) {
  // The first start installed both agents' hooks for this state root.
  Json host = Call("state.get")["host"];
  EXPECT_EQ(host["agentHooksEnabled"], true);
  EXPECT_EQ(host["codexHooksEnabled"], true);
  EXPECT_NE(ReadFile(ClaudeScript())->find(ShellQuote(daemon_.root())), std::string::npos);

  auto a = Create();
  std::string prompt = Payload(R"({"hook_event_name":"UserPromptSubmit","cwd":"/nowhere"})");
  std::string stop =
      Payload(R"({"hook_event_name":"Stop","background_tasks":[],"cwd":"/nowhere"})");
  Type(a.TmuxSessionName, ShellQuote(agent_) + " -c " +
                              ShellQuote(Hook(ClaudeScript(), prompt) + "; " +
                                         Hook(ClaudeScript(), stop) + "; exec sleep 600"));
  ASSERT_TRUE(WaitFor([&] { return StateOf(a.SessionID) == "idle/claude"; }, 30s))
      << daemon_.Log();
  Json notices = Call("state.get")["agentNotices"];
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["kind"], "completed");
  EXPECT_EQ(notices[0]["sessionId"], a.SessionID);
  EXPECT_EQ(notices[0]["sessionName"], "Terminal 1");
  EXPECT_NE(daemon_.Log().find("agent report mapped to session=" + a.SessionID), std::string::npos);

  // The agent exits: the shell is back in front and the state goes.
  ASSERT_TRUE(
      tmux_.Run(Context::Background(), {"send-keys", "-t", "=" + a.TmuxSessionName + ":", "C-c"}));
  ASSERT_TRUE(WaitFor([&] { return StateOf(a.SessionID).empty(); }, 30s));
  EXPECT_FALSE(Call("state.get").contains("agentNotices"));
}

TEST_F(DaemonHooksTest, ReportsFindTheirSessionByDirectoryAndSurviveQuotes) {
  auto a = Create();
  auto b = Create();
  std::string work = files_.Join("work");
  ASSERT_TRUE(SecureMkdirAll(work));
  // B's agent works in `work`.
  Type(b.TmuxSessionName,
       "cd " + ShellQuote(work) + " && " + ShellQuote(agent_) + " -c 'exec sleep 600'");
  ASSERT_TRUE(WaitFor([&] {
    auto path = tmux_.PaneCurrentPath(Context::Background(), b.TmuxSessionName);
    return path && *path == work;
  }));
  // A session on the same server whose name holds a double quote; its pane is
  // neither managed nor in `work`.
  ASSERT_TRUE(tmux_.Run(Context::Background(),
                        {"new-session", "-d", "-s", "we\"ird", "-c", files_.path(), "/bin/sh"}));

  // Codex's shared server runs its hooks from whichever pane started it: the
  // directory decides.
  Type("we\"ird",
       Hook(CodexScript(), Payload(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":")" +
                                   work + R"("})")));
  ASSERT_TRUE(WaitFor([&] { return StateOf(b.SessionID) == "working/codex"; }, 30s))
      << daemon_.Log();
  EXPECT_EQ(StateOf(a.SessionID), "");

  // The quoted session name is dropped, not spliced into the line.
  Type("we\"ird", Hook(ClaudeScript(), Payload(R"({"hook_event_name":"PermissionRequest","cwd":")" +
                                               work + R"("})")));
  ASSERT_TRUE(WaitFor([&] { return StateOf(b.SessionID) == "waiting_permission/claude"; }, 30s))
      << daemon_.Log();
  Json notices = Call("state.get")["agentNotices"];
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "permission_required");

  // A quoted directory is dropped; the pane's session still finds A.
  Type(
      a.TmuxSessionName,
      ShellQuote(agent_) + " -c " +
          ShellQuote(Hook(ClaudeScript(),
                          Payload(R"({"hook_event_name":"UserPromptSubmit","cwd":"/w/a\",\"x"})")) +
                     "; exec sleep 600"));
  ASSERT_TRUE(WaitFor([&] { return StateOf(a.SessionID) == "working/claude"; }, 30s))
      << daemon_.Log();

  // So is a directory that is not UTF-8, and the payload carrying it is
  // still read.
  auto c = Create();
  Type(c.TmuxSessionName,
       ShellQuote(agent_) + " -c " +
           ShellQuote(Hook(ClaudeScript(),
                           Payload("{\"hook_event_name\":\"Stop\",\"cwd\":\"/w/\xff\xfe\"}")) +
                      "; exec sleep 600"));
  ASSERT_TRUE(WaitFor([&] { return StateOf(c.SessionID) == "idle/claude"; }, 30s))
      << daemon_.Log();
  EXPECT_EQ(daemon_.Log().find("invalid_request"), std::string::npos);
}

// A pane number from the user's own tmux server names nothing on ours, even
// when a managed session happens to have a pane of the same number.
TEST_F(DaemonHooksTest, PaneOfAnotherTmuxServerIsNotTrusted) {
  auto a = Create();
  ASSERT_EQ(*tmux_.Run(Context::Background(),
                       {"display-message", "-p", "-t", "=" + a.TmuxSessionName + ":", "#{pane_id}"}),
            "%0\n");
  tmux::Client users{tmux::testing::SystemTmux(), files_.Join("user-tmux.sock")};
  struct KillServer {
    tmux::Client& client;
    ~KillServer() { (void)client.Run(Context::Background(), {"kill-server"}); }
  } kill_users{users};
  ASSERT_TRUE(users.Run(Context::Background(),
                        {"new-session", "-d", "-s", "mine", "-c", files_.path(), "/bin/sh"}));
  std::string prompt = Payload(R"({"hook_event_name":"UserPromptSubmit","cwd":"/nowhere"})");
  ASSERT_TRUE(users.Run(Context::Background(),
                        {"send-keys", "-t", "=mine:", "-l", Hook(ClaudeScript(), prompt)}));
  ASSERT_TRUE(users.Run(Context::Background(), {"send-keys", "-t", "=mine:", "Enter"}));
  ASSERT_TRUE(WaitFor(
      [&] { return daemon_.Log().find("agent report ignored: no matching session") != std::string::npos; },
      30s))
      << daemon_.Log();
  EXPECT_EQ(StateOf(a.SessionID), "");
}

}  // namespace
}  // namespace tiderun::agents
