// tiderun-remote against the real daemon and the real relay: devices paired
// the way a person pairs them, the screen a device renders compared with
// tmux's own, permissions, sealing as the relay carries it, control leases,
// disconnection, stale renames, and the real program in a tmux pane.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "device/approve.h"
#include "device/client.h"
#include "e2e/rig.h"
#include "device/watch.h"
#include "base/process.h"
#include "base/strings.h"
#include "device/transport.h"
#include "testing/vt_screen.h"
#include "testing/wait.h"
#include "base/codec.h"
#include "proto/e2ee.h"

namespace tiderun::device {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using tiderun::testing::WaitFor;

std::string RightTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The phone's screen: a terminal emulator of the subscription's size.
class VtermDisplay : public Display {
 public:
  void Reset(int columns, int rows) override { vt_.Reset(columns, rows); }
  void Write(std::string_view bytes) override { vt_.Write(bytes); }
  // Visible rows (right-trimmed) and the cursor as "x y".
  std::string Screen() const {
    std::string out;
    for (const auto& row : vt_.Rows()) out += row + "\n";
    int x = 0, y = 0;
    vt_.Cursor(&x, &y);
    return out + Sprintf("cursor %d %d", x, y);
  }

 private:
  tiderun::testing::VtScreen vt_;
};

// Wraps a connection and keeps every message both ways, as the relay
// forwarded them.
class RecordingConnection : public Connection {
 public:
  RecordingConnection(std::unique_ptr<Connection> inner, std::vector<Json>* sent, std::vector<Json>* received)
      : inner_(std::move(inner)), sent_(sent), received_(received) {}
  Result<std::string> Send(const std::string& type, const Json& params) override {
    sent_->push_back(Json{{"type", type}, {"params", params}});
    return inner_->Send(type, params);
  }
  Result<Json> Receive(std::chrono::milliseconds timeout) override {
    auto m = inner_->Receive(timeout);
    if (m) received_->push_back(*m);
    return m;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Connection> inner_;
  std::vector<Json>* sent_;
  std::vector<Json>* received_;
};

class DeviceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<Rig>(TIDERUN_RELAY_BINARY, TIDERUN_REMOTE_BINARY);
    ASSERT_TRUE(rig_->Start()) << rig_->daemon().Log();
  }

  std::unique_ptr<DeviceClient> Connect(const Config& config) {
    auto client = DeviceClient::Open(config);
    EXPECT_TRUE(client) << client.error().text();
    return client ? std::move(*client) : nullptr;
  }

  std::string Capture(const std::string& tmux_name) {
    auto rows = rig_->Tmux({"capture-pane", "-p", "-t", "=" + tmux_name + ":"});
    auto cursor = rig_->Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{cursor_x} #{cursor_y}"});
    if (!rows || !cursor) return "capture failed";
    std::string out;
    for (auto& line : SplitLines(*rows)) out += RightTrim(line) + "\n";
    return out + "cursor " + std::string(TrimSpace(*cursor));
  }

  // Steps the watcher until the phone's screen equals tmux's.
  bool ScreensMatch(Watcher& watcher, VtermDisplay& display, const std::string& tmux_name, std::string* last) {
    return WaitFor(
        [&] {
          // Everything that has arrived first (within reason), then a look.
          auto until = std::chrono::steady_clock::now() + 2s;
          while (std::chrono::steady_clock::now() < until) {
            auto m = watcher.Step(20ms);
            if (!m) {
              *last = "watch failed: " + m.error().text();
              return false;
            }
            if (m->is_null()) break;
          }
          std::string want = Capture(tmux_name);
          *last = "phone:\n" + display.Screen() + "\ntmux:\n" + want;
          return display.Screen() == want;
        },
        45s);
  }

  // What explains a phone screen that fell behind: the watcher's own count of
  // redraws, the relay's drop counters and the daemon's relay lines.
  std::string Diagnostics(const Watcher& watcher) {
    std::string out = Sprintf("\nwatcher: holes=%d gaps=%d redraws=%d\nrelay:\n", watcher.holes(),
                              watcher.gaps(), watcher.redraws());
    if (auto endpoint = device::ParseRelayUrl(rig_->relay().url())) {
      if (auto reply = device::HttpCall(*endpoint, "GET", "/metrics", {}, "")) {
        for (const auto& line : SplitLines(reply->body)) {
          if (!StartsWith(line, "#")) out += line + "\n";
        }
      }
    }
    out += "daemon:\n";
    for (const auto& line : SplitLines(rig_->daemon().Log())) {
      if (line.find("relay") != std::string::npos || line.find("gap") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  std::unique_ptr<Rig> rig_;
};

std::vector<std::string> Controller() { return {"viewer", "controller"}; }

// Runs tmux on the local terminal's own server (the one the program under
// test is shown in); its output, or "tmux failed".
std::string LocalTmux(const std::string& sock, std::vector<std::string> args) {
  args.insert(args.begin(), {"-u", "-S", sock, "-f", "/dev/null"});
  auto r = tiderun::Run(Context::Background(),
                        Command{.path = "/usr/bin/tmux", .args = args, .env = {{"TMUX", ""}}, .timeout = 10s});
  return r && r->Success() ? r->out : std::string("tmux failed");
}

// The person's own terminal: a pane on a tmux server of the test's own that
// runs `command`, ended with the test.
class LocalTerminal {
 public:
  LocalTerminal(const std::string& command, int columns, int rows) {
    Tmux({"new-session", "-d", "-s", "me", "-x", std::to_string(columns), "-y", std::to_string(rows), "/bin/sh",
          "-c", command});
  }
  ~LocalTerminal() { Tmux({"kill-server"}); }
  LocalTerminal(const LocalTerminal&) = delete;
  LocalTerminal& operator=(const LocalTerminal&) = delete;

  std::string Tmux(std::vector<std::string> args) const { return LocalTmux(sock_, std::move(args)); }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  // The screen's first `rows` rows and the cursor; the rows below must be
  // blank.
  std::string Screen(size_t rows = 1000) const {
    std::string out;
    size_t row = 0;
    for (auto& line : SplitLines(Tmux({"capture-pane", "-p", "-t", "=me:"}))) {
      std::string trimmed = RightTrim(line);
      if (row++ < rows) {
        out += trimmed + "\n";
      } else if (!trimmed.empty()) {
        out += "below the view: " + trimmed + "\n";
      }
    }
    auto cursor = Tmux({"display-message", "-p", "-t", "=me:", "#{cursor_x} #{cursor_y}"});
    return out + "cursor " + std::string(TrimSpace(cursor));
  }

  // Waits until the screen shows `theirs()` (the session's pane, which may
  // be smaller: it is drawn in the top left corner). Empty when it does,
  // else both screens.
  std::string SameAs(const std::function<std::string()>& theirs) const {
    std::string mine, want;
    bool ok = WaitFor([&] {
      want = theirs();
      mine = Screen(static_cast<size_t>(std::count(want.begin(), want.end(), '\n')));
      return mine == want;
    }, 20s);
    return ok ? std::string() : "local:\n" + mine + "\nremote:\n" + want;
  }

  // What the pane shows, as tmux captures it.
  std::string Rows() const { return Tmux({"capture-pane", "-p", "-t", "=me:"}); }

  bool Alternate() const {
    return TrimSpace(Tmux({"display-message", "-p", "-t", "=me:", "#{alternate_on}"})) == "1";
  }

 private:
  TempDir dir_;
  std::string sock_ = dir_.Join("local.sock");
};

TEST_F(DeviceEndToEnd, PhoneScreenEqualsTmuxAfterAFloodAndAFullScreenProgram) {
  auto config = rig_->Pair("phone", Controller());
  ASSERT_TRUE(config) << config.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session) << session.error().text();
  auto [session_id, tmux_name] = *session;
  auto client = Connect(*config);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sealed());
  VtermDisplay display;
  Watcher watcher(*client, session_id, display);
  ASSERT_TRUE(watcher.Start(90, 30));
  auto grant = client->Acquire(session_id, false);
  ASSERT_TRUE(grant) << grant.error().text();
  std::string last;

  ASSERT_TRUE(client->Input(session_id, grant->lease_id,
                            "for i in $(seq 1 800); do printf '\\033[3%dmline %d \\344\\270\\255\\033[0m\\n' "
                            "$((i%7)) $i; done; echo flood-done\r"));
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_NE(last.find("flood-done"), std::string::npos) << last;

  ASSERT_TRUE(client->Input(session_id, grant->lease_id,
                            "seq 1 500 > /tmp/tiderun-remote-e2e-$$; vim -u NONE -i NONE -N -c 'set nu' "
                            "/tmp/tiderun-remote-e2e-$$\r"));
  ASSERT_TRUE(WaitFor([&] { return Capture(tmux_name).find("  1 1") != std::string::npos; }, 15s));
  ASSERT_TRUE(client->Input(session_id, grant->lease_id, ":250\rzz"));
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_NE(last.find("250 250"), std::string::npos) << last;
  // A redraw while vim runs: the new snapshot holds the flood beneath vim
  // too, which is what the phone shows once vim ends.
  ASSERT_TRUE(watcher.Redraw());
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  ASSERT_TRUE(client->Input(session_id, grant->lease_id, "\x1b:q!\rrm -f /tmp/tiderun-remote-e2e-$$\r"));
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_EQ(watcher.holes(), 0);
}

TEST_F(DeviceEndToEnd, AViewerIsRefusedEveryActingType) {
  auto viewer = rig_->Pair("viewer phone", {"viewer"});
  ASSERT_TRUE(viewer) << viewer.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  std::string id = session->first;
  auto client = Connect(*viewer);
  ASSERT_TRUE(client);
  auto list = client->ListSessions();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 1u);
  struct Case {
    const char* type;
    Json params;
    const char* message;
  };
  const Case cases[] = {
      {"session.create", Json::object(), "session create requires controller permission"},
      {"session.stop", Json{{"sessionId", id}, {"confirmed", true}}, "session stop requires controller permission"},
      {"session.rename", Json{{"sessionId", id}, {"displayName", "x"}}, "session rename requires controller permission"},
      {"terminal.input", Json{{"sessionId", id}, {"leaseId", "l"}, {"data", "eA=="}},
       "terminal input requires controller permission"},
      {"terminal.key", Json{{"sessionId", id}, {"leaseId", "l"}, {"key", "Enter"}},
       "terminal key requires controller permission"},
      {"terminal.resize", Json{{"sessionId", id}, {"leaseId", "l"}, {"columns", 80}, {"rows", 24}},
       "terminal resize requires controller permission"},
      {"terminal.scroll", Json{{"sessionId", id}, {"leaseId", "l"}, {"direction", "up"}},
       "terminal scroll requires controller permission"},
      {"control.acquire", Json{{"sessionId", id}}, "control requires controller permission"},
      {"approval.pending", Json::object(), "approval requires controller permission"},
  };
  for (const auto& c : cases) {
    auto answer = client->Call(c.type, c.params);
    ASSERT_FALSE(answer) << c.type;
    const Refusal* r = RefusalOf(answer.error());
    ASSERT_NE(r, nullptr) << c.type << ": " << answer.error().text();
    EXPECT_EQ(r->code, "not_authorized") << c.type;
    EXPECT_EQ(r->message, c.message) << c.type;
  }
  // Watching is allowed.
  VtermDisplay display;
  Watcher watcher(*client, id, display);
  EXPECT_TRUE(watcher.Start(80, 24));
  EXPECT_TRUE(watcher.Stop());
}

// Byte strings of a message (data, snapshot), decoded.
std::vector<std::string> Payloads(const Json& message) {
  std::vector<std::string> out;
  std::function<void(const Json&)> walk = [&](const Json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if ((it.key() == "data" || it.key() == "snapshot") && it.value().is_string()) {
          auto bytes = Base64Decode(it.value().get<std::string>());
          if (bytes) out.push_back(*bytes);
        }
        walk(it.value());
      }
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(message);
  return out;
}

TEST_F(DeviceEndToEnd, TheRelayCarriesOnlySealedTerminalBytes) {
  auto config = rig_->Pair("phone", Controller());
  ASSERT_TRUE(config);
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [session_id, tmux_name] = *session;
  auto root = e2ee::DecodeKey(config->e2ee_key);
  ASSERT_TRUE(root);
  auto key = e2ee::TerminalKey(*root, config->device_id);
  ASSERT_TRUE(key);
  auto conn = ConnectToRelay(*config, 10s);
  ASSERT_TRUE(conn) << conn.error().text();
  std::vector<Json> sent, received;
  DeviceClient client(std::make_unique<RecordingConnection>(std::move(*conn), &sent, &received), config->device_id,
                      *key);
  VtermDisplay display;
  Watcher watcher(client, session_id, display);
  ASSERT_TRUE(watcher.Start(80, 24));
  auto grant = client.Acquire(session_id, false);
  ASSERT_TRUE(grant);
  // The marker is typed in two halves so only the shell's output joins them.
  ASSERT_TRUE(client.Input(session_id, grant->lease_id, "echo SECRET-MA''RKER-42\r"));
  std::string last;
  ASSERT_TRUE(WaitFor([&] {
    (void)watcher.Step(20ms);
    return display.Screen().find("SECRET-MARKER-42\n") != std::string::npos;
  })) << display.Screen();
  ASSERT_TRUE(watcher.Redraw());  // a snapshot that holds the marker too
  int outputs = 0;
  for (const auto& m : received) {
    if (m.value("type", "") == "terminal.output") {
      ++outputs;
      EXPECT_EQ(m.value("enc", ""), "v1") << DumpJson(m);
    }
    if (m.value("type", "") == "terminal.subscribe.result") {
      EXPECT_EQ(m["result"].value("enc", ""), "v1");
    }
    EXPECT_EQ(DumpJson(m).find("SECRET-MA"), std::string::npos) << DumpJson(m);
    for (const auto& bytes : Payloads(m)) {
      EXPECT_EQ(bytes.find("SECRET-MA"), std::string::npos);
      EXPECT_EQ(bytes.find("MARKER-42"), std::string::npos);
    }
  }
  EXPECT_GT(outputs, 0);
  for (const auto& m : sent) {
    EXPECT_EQ(DumpJson(m).find("MARKER"), std::string::npos) << DumpJson(m);
    for (const auto& bytes : Payloads(m)) EXPECT_EQ(bytes.find("MARKER"), std::string::npos);
    if (m["type"] == "terminal.input") {
      EXPECT_EQ(m["params"]["enc"], "v1");
    }
  }
}

TEST_F(DeviceEndToEnd, TakeoverRevokesTheOtherPhonesLease) {
  auto a_config = rig_->Pair("phone a", Controller());
  auto b_config = rig_->Pair("phone b", Controller());
  ASSERT_TRUE(a_config && b_config);
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  std::string id = session->first;
  auto a = Connect(*a_config);
  auto b = Connect(*b_config);
  ASSERT_TRUE(a && b);
  auto a_grant = a->Acquire(id, false);
  ASSERT_TRUE(a_grant) << a_grant.error().text();
  auto refused = b->Acquire(id, false);
  ASSERT_FALSE(refused);
  ASSERT_NE(RefusalOf(refused.error()), nullptr);
  EXPECT_EQ(RefusalOf(refused.error())->code, "lease_conflict");
  EXPECT_EQ(RefusalOf(refused.error())->message, "terminal is controlled by another device");

  auto b_grant = b->Acquire(id, true);
  ASSERT_TRUE(b_grant) << b_grant.error().text();
  EXPECT_NE(b_grant->lease_id, a_grant->lease_id);
  Json revoked;
  ASSERT_TRUE(WaitFor([&] {
    auto m = a->Next(50ms);
    if (m && m->value("type", "") == "control.revoked") revoked = *m;
    return !revoked.is_null();
  })) << "no control.revoked";
  EXPECT_EQ(revoked["sessionId"], id);
  EXPECT_EQ(revoked["payload"]["reason"], "takeover");
  EXPECT_EQ(revoked["payload"]["deviceId"], a_config->device_id);
  auto stale = a->Input(id, a_grant->lease_id, "x");
  ASSERT_FALSE(stale);
  ASSERT_NE(RefusalOf(stale.error()), nullptr);
  EXPECT_EQ(RefusalOf(stale.error())->code, "lease_invalid");
  EXPECT_TRUE(b->Input(id, b_grant->lease_id, "x"));
}

TEST_F(DeviceEndToEnd, ClosingAPhonesConnectionDropsItsSubscriptionsAndLeases) {
  auto config = rig_->Pair("phone", Controller());
  ASSERT_TRUE(config);
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  auto client = Connect(*config);
  ASSERT_TRUE(client);
  VtermDisplay display;
  Watcher watcher(*client, id, display);
  ASSERT_TRUE(watcher.Start(80, 24));
  ASSERT_TRUE(client->Acquire(id, false));
  auto controlled = [&] {
    auto state = rig_->Local("state.get");
    if (!state) return false;
    for (const auto& s : (*state)["sessions"]) {
      if (s["sessionId"] == id) return s.value("remoteControlled", false);
    }
    return false;
  };
  auto control_clients = [&] {
    auto out = rig_->Tmux({"list-clients", "-F", "#{client_control_mode}"});
    return out ? std::count(out->begin(), out->end(), '1') : -1;
  };
  EXPECT_TRUE(controlled());
  EXPECT_EQ(control_clients(), 1);
  client->Close();
  EXPECT_TRUE(WaitFor([&] { return !controlled(); })) << "the lease outlived the connection";
  EXPECT_TRUE(WaitFor([&] { return control_clients() == 0; })) << "the subscription outlived the connection";
  // Another phone can take control without a takeover.
  auto other = rig_->Pair("other", Controller());
  ASSERT_TRUE(other);
  auto b = Connect(*other);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Acquire(id, false));
}

TEST_F(DeviceEndToEnd, AStaleRenameGetsVersionConflictWithTheStoredRecord) {
  auto config = rig_->Pair("phone", Controller());
  ASSERT_TRUE(config);
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto client = Connect(*config);
  ASSERT_TRUE(client);
  auto found = client->FindSession(session->first);
  ASSERT_TRUE(found);
  uint64_t version = (*found)["version"];
  auto renamed = client->RenameSession(session->first, "first name", version);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ((*renamed)["session"]["displayName"], "first name");
  auto stale = client->RenameSession(session->first, "second name", version);
  ASSERT_FALSE(stale);
  const Refusal* r = RefusalOf(stale.error());
  ASSERT_NE(r, nullptr) << stale.error().text();
  EXPECT_EQ(r->code, "version_conflict");
  EXPECT_EQ(r->result["session"]["displayName"], "first name");
  EXPECT_GT(r->result["session"]["version"].get<uint64_t>(), version);
  // By display name now.
  auto by_name = client->FindSession("first name");
  ASSERT_TRUE(by_name);
  EXPECT_EQ((*by_name)["sessionId"], session->first);
}

// The program, as a person runs it.
RunResult Remote(const Rig& rig, const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--config", dir});
  auto r = Run(Context::Background(), Command{.path = rig.remote_binary(), .args = args, .timeout = 30s});
  return r ? *r : RunResult{};
}

TEST_F(DeviceEndToEnd, TheProgramPairsListsCreatesRenamesAndStops) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(JoinPath(*dir, "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = LoadConfig(*dir);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->e2ee_key.empty());
  EXPECT_EQ(stored->device_name, "laptop");

  auto created = Remote(*rig_, *dir, {"create"});
  ASSERT_TRUE(created.Success()) << created.err;
  EXPECT_EQ(created.out.rfind("Created ", 0), 0u) << created.out;
  auto list = Remote(*rig_, *dir, {"list"});
  ASSERT_TRUE(list.Success()) << list.err;
  EXPECT_NE(list.out.find("active"), std::string::npos) << list.out;
  std::string id = created.out.substr(8, 36);
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;

  auto renamed = Remote(*rig_, *dir, {"rename", id, "build box"});
  ASSERT_TRUE(renamed.Success()) << renamed.err;
  EXPECT_EQ(renamed.out, "Renamed " + id + " \"build box\"\n");
  auto unconfirmed = Remote(*rig_, *dir, {"stop", "build box"});
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_EQ(unconfirmed.err, "tiderun-remote: stopping a session ends its programs; add --yes to confirm\n");
  auto missing = Remote(*rig_, *dir, {"watch", "no such"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "tiderun-remote: no session named no such\n");
  auto stopped = Remote(*rig_, *dir, {"stop", "build box", "--yes"});
  ASSERT_TRUE(stopped.Success()) << stopped.err;
  EXPECT_EQ(stopped.out.rfind("Stopped " + id, 0), 0u) << stopped.out;

  // The host's refusals are shown as the host words them.
  auto viewer = rig_->Pair("viewer", {"viewer"});
  ASSERT_TRUE(viewer);
  TempDir viewer_dir;
  ASSERT_TRUE(SaveConfig(viewer_dir.path(), *viewer));
  auto refused = Remote(*rig_, viewer_dir.path(), {"create"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "tiderun-remote: session create requires controller permission (not_authorized)\n");
  auto not_controller = Remote(*rig_, viewer_dir.path(), {"attach", id});
  EXPECT_EQ(not_controller.exit_code, 1);
  EXPECT_EQ(not_controller.err,
            "tiderun-remote: this device may only watch (it was paired without controller permission)\n");

  TempDir empty;
  auto unpaired = Remote(*rig_, empty.path(), {"list"});
  EXPECT_EQ(unpaired.exit_code, 1);
  EXPECT_EQ(unpaired.err, std::string("tiderun-remote: ") + kNotPaired + "\n");
}

TEST_F(DeviceEndToEnd, TheProgramAttachesInATerminalAndDetaches) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  LocalTerminal local(rig_->remote_binary() + " --config " + *dir + " attach " + id + "; echo exited=$?; sleep 30",
                      70, 20);
  ASSERT_TRUE(WaitFor([&] { return rig_->Local("state.get")->dump().find("\"remoteControlled\":true") !=
                                   std::string::npos; }, 15s))
      << local.Rows();
  // The remote window follows the local terminal's size (smaller than the
  // computer's own terminal, which bounds it).
  auto window = [&] {
    auto size = rig_->Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{window_width}x#{window_height}"});
    return size ? std::string(TrimSpace(*size)) : std::string("?");
  };
  EXPECT_TRUE(WaitFor([&] { return window() == "70x20"; })) << window();
  local.Tmux({"send-keys", "-t", "=me:", "-l", "echo typed-from-""afar"});
  local.Tmux({"send-keys", "-t", "=me:", "Enter"});
  EXPECT_TRUE(WaitFor([&] {
    auto remote = rig_->Tmux({"capture-pane", "-p", "-t", "=" + tmux_name + ":"});
    return remote && remote->find("typed-from-afar\n") != std::string::npos;
  }));
  EXPECT_TRUE(WaitFor([&] { return local.Rows().find("typed-from-afar\n") != std::string::npos; }))
      << local.Rows();
  // The local terminal follows a resize (SIGWINCH) and the remote window too.
  local.Tmux({"resize-window", "-t", "=me:", "-x", "60", "-y", "16"});
  EXPECT_TRUE(WaitFor([&] { return window() == "60x16"; })) << window();
  // Ctrl-] detaches, gives the lease back and leaves the terminal usable.
  local.Tmux({"send-keys", "-t", "=me:", "C-]"});
  EXPECT_TRUE(WaitFor([&] { return local.Rows().find("exited=0") != std::string::npos; })) << local.Rows();
  EXPECT_TRUE(WaitFor([&] { return rig_->Local("state.get")->dump().find("\"remoteControlled\":true") ==
                                   std::string::npos; }));
  }

// The mirror sessions native views leave on the daemon's tmux server.
int Mirrors(const Rig& rig) {
  auto names = rig.Tmux({"list-sessions", "-F", "#{session_name}"});
  if (!names) return -1;
  int n = 0;
  for (const auto& line : SplitLines(*names)) n += line.starts_with("tr_mirror_") ? 1 : 0;
  return n;
}

// Starts vim on a numbered file in the session and waits until it shows.
void StartVim(const Rig& rig, const std::string& tmux_name) {
  // Short enough not to wrap in a wider local terminal either.
  ASSERT_TRUE(rig.Tmux({"send-keys", "-t", "=" + tmux_name + ":", "-l",
                        "seq 1 500 | vim -u NONE -i NONE -N -c 'set nu' -"}));
  ASSERT_TRUE(rig.Tmux({"send-keys", "-t", "=" + tmux_name + ":", "Enter"}));
  ASSERT_TRUE(WaitFor([&] {
    auto alt = rig.Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{alternate_on}"});
    auto rows = rig.Tmux({"capture-pane", "-p", "-t", "=" + tmux_name + ":"});
    return alt && TrimSpace(*alt) == "1" && rows && rows->find("  1 1") != std::string::npos;
  }, 15s));
}

void Keys(const Rig& rig, const std::string& tmux_name, const std::string& keys) {
  ASSERT_TRUE(rig.Tmux({"send-keys", "-t", "=" + tmux_name + ":", "-l", keys}));
}

// Quits vim and waits until the pane has left the alternate screen. What is
// typed before that may be read by vim or dropped as it resets the terminal.
void QuitVim(const Rig& rig, const std::string& tmux_name) {
  ASSERT_NO_FATAL_FAILURE(Keys(rig, tmux_name, "\x1b"));
  ASSERT_NO_FATAL_FAILURE(Keys(rig, tmux_name, ":q!\r"));
  ASSERT_TRUE(WaitFor([&] {
    auto alt = rig.Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{alternate_on}"});
    return alt && TrimSpace(*alt) == "0";
  })) << "vim did not end";
}

// A native watcher sees vim as a terminal attached to the session does; when
// vim ends the host cuts the view off with one gap, and the watcher goes on
// with the plain stream, still showing tmux's screen. No mirror session is
// left behind.
TEST_F(DeviceEndToEnd, ANativeWatcherShowsAFullScreenProgramAndFallsBackWhenItEnds) {
  auto config = rig_->Pair("phone", Controller());
  ASSERT_TRUE(config) << config.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session) << session.error().text();
  auto [session_id, tmux_name] = *session;
  ASSERT_NO_FATAL_FAILURE(StartVim(*rig_, tmux_name));
  auto client = Connect(*config);
  ASSERT_TRUE(client);
  VtermDisplay display;
  Watcher watcher(*client, session_id, display);
  watcher.UseNative(true);
  ASSERT_TRUE(watcher.Start(90, 30));
  ASSERT_TRUE(watcher.native()) << watcher.fallback();
  // The view has the pane's size (the computer's own terminal bounds it).
  auto pane = rig_->Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{pane_width}x#{pane_height}"});
  ASSERT_TRUE(pane);
  EXPECT_EQ(Sprintf("%dx%d", watcher.subscription().columns, watcher.subscription().rows), TrimSpace(*pane));
  EXPECT_EQ(Mirrors(*rig_), 1);
  std::string last;
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, ":250\rzz"));
  ASSERT_TRUE(WaitFor([&] { return Capture(tmux_name).find("250 250") != std::string::npos; }));
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_NE(last.find("250 250"), std::string::npos) << last;
  EXPECT_TRUE(watcher.native());
  EXPECT_EQ(watcher.gaps(), 0);
  EXPECT_EQ(watcher.fallback(), "");

  // vim ends: the pane leaves the alternate screen.
  ASSERT_NO_FATAL_FAILURE(QuitVim(*rig_, tmux_name));
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "echo after-vim\r"));
  EXPECT_TRUE(WaitFor([&] {
    (void)watcher.Step(20ms);
    return watcher.gaps() > 0;
  })) << "no gap";
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_NE(last.find("after-vim\n"), std::string::npos) << last;
  EXPECT_EQ(watcher.gaps(), 1);
  EXPECT_EQ(watcher.holes(), 0);
  EXPECT_EQ(watcher.bad_packets(), 0);
  EXPECT_FALSE(watcher.native());
  EXPECT_EQ(watcher.subscription().transport, "raw-v1");
  EXPECT_EQ(watcher.fallback(), "the computer serves this session on the plain transport");
  EXPECT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 0; })) << "the mirror outlived the view";
  // Back to a full-screen program: a redraw serves it natively again, and
  // ending the watch removes its mirror.
  ASSERT_NO_FATAL_FAILURE(StartVim(*rig_, tmux_name));
  ASSERT_TRUE(watcher.Redraw());
  EXPECT_TRUE(watcher.native());
  EXPECT_TRUE(ScreensMatch(watcher, display, tmux_name, &last)) << last << Diagnostics(watcher);
  EXPECT_EQ(Mirrors(*rig_), 1);
  ASSERT_TRUE(watcher.Stop());
  EXPECT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 0; })) << "the mirror outlived the watch";
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "\x1b:q!\r"));
}

// The program in a terminal of the view's size: the local terminal shows
// what tmux shows, natively while vim runs and on the plain stream after it,
// and says once why it fell back.
TEST_F(DeviceEndToEnd, TheProgramWatchesNativelyInATerminal) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  ASSERT_NO_FATAL_FAILURE(StartVim(*rig_, tmux_name));
  TempDir errors;
  std::string err = errors.Join("stderr");
  LocalTerminal local(rig_->remote_binary() + " --config " + *dir + " watch --native " + id + " 2>" + err +
                          "; echo exited=$?; sleep 30",
                      90, 30);
  auto theirs = [&] { return Capture(tmux_name); };
  ASSERT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 1; }, 15s)) << local.Screen();
  EXPECT_EQ(local.SameAs(theirs), "");
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, ":250\rzz"));
  ASSERT_TRUE(WaitFor([&] { return Capture(tmux_name).find("250 250") != std::string::npos; }));
  EXPECT_EQ(local.SameAs(theirs), "");
  ASSERT_NO_FATAL_FAILURE(QuitVim(*rig_, tmux_name));
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "echo after-vim\r"));
  EXPECT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 0; })) << "the mirror outlived the view";
  EXPECT_TRUE(WaitFor([&] { return local.Screen().find("after-vim\n") != std::string::npos; })) << local.Screen();
  EXPECT_EQ(local.SameAs(theirs), "");
  local.Tmux({"send-keys", "-t", "=me:", "C-]"});
  EXPECT_TRUE(WaitFor([&] { return local.Screen().find("exited=0") != std::string::npos; })) << local.Screen();
  auto said = ReadFile(err);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "tiderun-remote: the computer serves this session on the plain transport; showing the plain "
                   "stream\n");
  EXPECT_EQ(Mirrors(*rig_), 0);
}

// On the plain stream, a full-screen program that starts and ends in the
// session does not take the local terminal off the watch's own screen: the
// local screen shows vim, then the shell as it was before vim, and the
// person's own screen comes back untouched when the watch ends.
TEST_F(DeviceEndToEnd, ThePlainWatchShowsTheShellAgainWhenAFullScreenProgramEnds) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "echo before-vim\r"));
  ASSERT_TRUE(WaitFor([&] { return Capture(tmux_name).find("\nbefore-vim\n") != std::string::npos; }));
  LocalTerminal local("echo my-own-screen; " + rig_->remote_binary() + " --config " + *dir + " watch " + id +
                          "; echo exited=$?; sleep 30",
                      90, 30);
  auto theirs = [&] { return Capture(tmux_name); };
  EXPECT_EQ(local.SameAs(theirs), "");
  ASSERT_NO_FATAL_FAILURE(StartVim(*rig_, tmux_name));
  EXPECT_EQ(local.SameAs(theirs), "");
  EXPECT_TRUE(local.Alternate());
  ASSERT_NO_FATAL_FAILURE(QuitVim(*rig_, tmux_name));
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "echo after-vim\r"));
  ASSERT_TRUE(WaitFor([&] { return Capture(tmux_name).find("\nafter-vim\n") != std::string::npos; }))
      << Capture(tmux_name);
  EXPECT_EQ(local.SameAs(theirs), "");
  EXPECT_NE(local.Screen().find("\nbefore-vim\n"), std::string::npos) << local.Screen();
  EXPECT_TRUE(local.Alternate()) << "the watch left its own screen";
  local.Tmux({"send-keys", "-t", "=me:", "C-]"});
  EXPECT_TRUE(WaitFor([&] { return local.Screen().find("exited=0") != std::string::npos; })) << local.Screen();
  std::string mine = local.Screen();
  EXPECT_EQ(mine.find("after-vim"), std::string::npos) << mine;
  EXPECT_EQ(mine.rfind("my-own-screen\nexited=0\n", 0), 0u) << mine;
}

// An agent's permission request reaches the device that controls the
// session, and the device's signed decision reaches the agent's hook, which
// prints it. The program refuses a viewer and an unknown decision.
TEST_F(DeviceEndToEnd, ADeviceAnswersAnAgentsPermissionRequest) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto config = LoadConfig(*dir);
  ASSERT_TRUE(config) << config.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session) << session.error().text();
  // The control lease, held by the device that answers.
  auto attached = Connect(*config);
  ASSERT_TRUE(attached);
  auto grant = attached->Acquire(session->first, false);
  ASSERT_TRUE(grant) << grant.error().text();
  auto pane = rig_->Tmux({"display-message", "-p", "-t", "=" + session->second + ":", "#{pane_id}"});
  ASSERT_TRUE(pane) << pane.error().text();
  std::string script = JoinPath(rig_->daemon().root(), "hooks/claude-hook.sh");
  std::vector<EnvEdit> env = {{"TMUX", rig_->tmux_socket() + ",1,0"}, {"TMUX_PANE", std::string(TrimSpace(*pane))}};
  constexpr char kRequest[] =
      R"({"session_id":"c1","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
      R"("tool_input":{"command":"rm -rf build","description":"clean"},"cwd":"/tmp"})";

  for (const std::string decision : {"allow", "deny"}) {
    SCOPED_TRACE(decision);
    auto hook = std::async(std::launch::async, [&] {
      auto ran = tiderun::Run(Context::Background(),
                     Command{.path = "/bin/sh", .args = {script, "approval"}, .env = env, .input = kRequest,
                             .timeout = 60s});
      return ran && ran->exit_code == 0 ? ran->out : std::string("<hook failed>");
    });
    auto request = NextApproval(*attached, 30s);
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(request->session_id, session->first);
    EXPECT_EQ(request->agent, "claude");
    EXPECT_EQ(request->tool_name, "Bash");
    EXPECT_EQ(request->summary, "rm -rf build");
    auto pending = PendingApproval(*attached);
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->request_id, request->request_id);
    // An answer signed for another decision is refused; the right one goes through.
    ApprovalRequest forged = *request;
    forged.nonce = std::string(request->nonce.size(), '0');
    auto refused = RespondToApproval(*attached, *config, forged, decision);
    ASSERT_FALSE(refused);
    ASSERT_NE(RefusalOf(refused.error()), nullptr) << refused.error().text();
    EXPECT_EQ(RefusalOf(refused.error())->code, "approval_signature_invalid");
    ASSERT_TRUE(RespondToApproval(*attached, *config, *request, decision));
    EXPECT_EQ(hook.get(),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
              "{\"behavior\":\"" + decision + "\"}}}\n");
  }

  // The program takes the lease itself (a device has one connection) and
  // answers the next request.
  ASSERT_TRUE(attached->Release(session->first, grant->lease_id));
  attached->Close();
  TempDir out_dir;
  std::string out = JoinPath(out_dir.path(), "approvals.out");
  auto program = std::async(std::launch::async, [&] {
    return tiderun::Run(Context::Background(),
                        Command{.path = "/bin/sh",
                                .args = {"-c", "exec \"$0\" --config \"$1\" approvals --decision allow \"$2\" >\"$3\"",
                                         rig_->remote_binary(), *dir, session->first, out},
                                .timeout = 60s});
  });
  ASSERT_TRUE(WaitFor([&] {
    auto text = ReadFile(out);
    return text && text->find("Waiting for approval requests") != std::string::npos;
  }, 30s));
  auto hook = tiderun::Run(Context::Background(),
                           Command{.path = "/bin/sh", .args = {script, "approval"}, .env = env, .input = kRequest,
                                   .timeout = 60s});
  ASSERT_TRUE(hook && hook->exit_code == 0);
  EXPECT_EQ(hook->out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
            "{\"behavior\":\"allow\"}}}\n");
  auto ran = program.get();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  auto printed = ReadFile(out);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->find("claude asks to run Bash: rm -rf build\n  session " + session->first + ", "),
            std::string::npos) << *printed;
  EXPECT_NE(printed->find("Answered allow.\n"), std::string::npos) << *printed;

  // A device without controller permission is told so.
  auto viewer = rig_->PairWithProgram("viewer", {"viewer"});
  ASSERT_TRUE(viewer) << viewer.error().text();
  RunResult refused = Remote(*rig_, *viewer, {"approvals", "--decision", "allow"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "tiderun-remote: this device may only watch (it was paired without controller permission)\n");
  RunResult bad = Remote(*rig_, *dir, {"approvals", "--decision", "maybe"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--decision must be allow, deny, allow-always or local"), std::string::npos) << bad.err;
}

// attach --native: keys typed locally reach vim, the local terminal shows
// what tmux shows, and the terminal's answers to the attached client's
// queries never reach the session.
TEST_F(DeviceEndToEnd, TheProgramAttachesNatively) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  ASSERT_NO_FATAL_FAILURE(StartVim(*rig_, tmux_name));
  LocalTerminal local(
      rig_->remote_binary() + " --config " + *dir + " attach --native " + id + "; echo exited=$?; sleep 30", 90, 30);
  ASSERT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 1; }, 15s)) << local.Rows();
  local.Tmux({"send-keys", "-t", "=me:", "-l", ":250"});
  local.Tmux({"send-keys", "-t", "=me:", "Enter"});
  local.Tmux({"send-keys", "-t", "=me:", "-l", "zz"});
  EXPECT_TRUE(WaitFor([&] { return Capture(tmux_name).find("250 250") != std::string::npos; })) << Capture(tmux_name);
  EXPECT_TRUE(WaitFor([&] {
    std::string want = Capture(tmux_name);
    std::string mine;
    size_t rows = static_cast<size_t>(std::count(want.begin(), want.end(), '\n'));
    for (auto& line : SplitLines(local.Rows())) {
      if (rows-- == 0) break;
      mine += RightTrim(line) + "\n";
    }
    return want.substr(0, want.rfind("cursor")) == mine;
  })) << local.Rows() << "\n" << Capture(tmux_name);
  // Nothing but the typed keys reached vim: it is in normal mode, with no
  // pending command and no stray text.
  auto screen = Capture(tmux_name);
  EXPECT_EQ(screen.find("[>"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("0;0;0c"), std::string::npos) << screen;
  local.Tmux({"send-keys", "-t", "=me:", "C-]"});
  EXPECT_TRUE(WaitFor([&] { return local.Rows().find("exited=0") != std::string::npos; })) << local.Rows();
  EXPECT_TRUE(WaitFor([&] { return Mirrors(*rig_) == 0; }));
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "\x1b:q!\r"));
  }

// While attached, an agent's request shows over the bottom rows of the
// local terminal; one key answers it, signed with the device's key, the
// hook gets the decision and the screen comes back, still attached.
TEST_F(DeviceEndToEnd, TheProgramAnswersAnApprovalInsideAttach) {
  auto dir = rig_->PairWithProgram("laptop", Controller());
  ASSERT_TRUE(dir) << dir.error().text();
  auto session = rig_->CreateSession();
  ASSERT_TRUE(session);
  auto [id, tmux_name] = *session;
  LocalTerminal local(rig_->remote_binary() + " --config " + *dir + " attach " + id + "; echo exited=$?; sleep 30",
                      100, 20);
  ASSERT_TRUE(WaitFor([&] { return rig_->Local("state.get")->dump().find("\"remoteControlled\":true") !=
                                   std::string::npos; }, 15s))
      << local.Rows();
  ASSERT_NO_FATAL_FAILURE(Keys(*rig_, tmux_name, "echo before-the-request\r"));
  ASSERT_TRUE(WaitFor([&] { return local.Rows().find("before-the-request\n") != std::string::npos; }))
      << local.Rows();

  auto pane = rig_->Tmux({"display-message", "-p", "-t", "=" + tmux_name + ":", "#{pane_id}"});
  ASSERT_TRUE(pane) << pane.error().text();
  std::string script = JoinPath(rig_->daemon().root(), "hooks/claude-hook.sh");
  std::vector<EnvEdit> env = {{"TMUX", rig_->tmux_socket() + ",1,0"}, {"TMUX_PANE", std::string(TrimSpace(*pane))}};
  auto ask = [&] {
    return std::async(std::launch::async, [&] {
      auto ran = tiderun::Run(
          Context::Background(),
          Command{.path = "/bin/sh",
                  .args = {script, "approval"},
                  .env = env,
                  .input = R"({"session_id":"c1","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
                           R"("tool_input":{"command":"rm -rf build\u001b[2J","description":"clean"},"cwd":"/tmp"})",
                  .timeout = 60s});
      return ran && ran->exit_code == 0 ? ran->out : std::string("<hook failed>");
    });
  };
  const std::string prompt_line = "claude asks to run Bash: rm -rf build [2J";
  for (const auto& [key, behavior] : std::vector<std::pair<std::string, std::string>>{{"d", "deny"}, {"a", "allow"}}) {
    SCOPED_TRACE(key);
    auto hook = ask();
    // The request's own escape is shown blanked, not obeyed.
    ASSERT_TRUE(WaitFor([&] { return local.Rows().find(prompt_line) != std::string::npos; }, 30s))
        << local.Rows();
    EXPECT_NE(local.Rows().find(" left  [a]llow  [d]eny  [A]llow always  [l]ocal (on the computer)  [u]ndecided"),
              std::string::npos)
        << local.Rows();
    // Keys other than answers neither answer nor reach the session; an
    // answer typed right after an arrow key (read together with it) counts.
    local.Tmux({"send-keys", "-t", "=me:", "-l", "zq"});
    local.Tmux({"send-keys", "-t", "=me:", "Up", key});
    ASSERT_EQ(hook.wait_for(30s), std::future_status::ready) << local.Rows();
    EXPECT_EQ(hook.get(),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"" +
                  behavior + "\"}}}\n");
    // The screen comes back, and typing reaches the session again.
    EXPECT_TRUE(WaitFor([&] {
      std::string screen = local.Rows();
      return screen.find("asks to run") == std::string::npos &&
             screen.find("before-the-request\n") != std::string::npos;
    })) << local.Rows();
    auto remote = rig_->Tmux({"capture-pane", "-p", "-t", "=" + tmux_name + ":"});
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->find("zq"), std::string::npos) << *remote;
  }
  local.Tmux({"send-keys", "-t", "=me:", "-l", "echo still-attached"});
  local.Tmux({"send-keys", "-t", "=me:", "Enter"});
  EXPECT_TRUE(WaitFor([&] {
    auto remote = rig_->Tmux({"capture-pane", "-p", "-t", "=" + tmux_name + ":"});
    return remote && remote->find("still-attached\n") != std::string::npos;
  }));
  local.Tmux({"send-keys", "-t", "=me:", "C-]"});
  EXPECT_TRUE(WaitFor([&] { return local.Rows().find("exited=0") != std::string::npos; })) << local.Rows();
  }

}  // namespace
}  // namespace tiderun::device
