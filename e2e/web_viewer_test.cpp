// The web viewer in a real browser: headless Chromium, driven through the
// DevTools protocol by web/test/browser_test.mjs, against the real relay
// (which serves the bundled app), the real daemon and its private tmux server
// on loopback. This test starts the three, hands the browser script what it
// needs, restarts the relay when the script asks, and passes when the script
// does. TIDERUN_WEB_SCREENSHOTS=DIR makes the script also save screenshots of
// every page (scripts/web_screenshots.sh).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/relay_process.h"
#include "testing/testing.h"
#include "proto/e2ee.h"

namespace tiderun::relay {
namespace {

using namespace std::chrono_literals;
using tiderun::testing::CallMethod;
using tiderun::testing::Daemon;
using relay::testing::RelayProcess;

std::string B64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A known answer from the host's own sealing code, which the browser must
// open, and reproduce byte for byte when it seals under the same nonce.
Json KnownAnswer() {
  std::string root;
  for (int i = 0; i < 32; ++i) root.push_back(static_cast<char>(i * 7 + 1));
  const std::string device_id = "0b6e1c1e-7d55-4a8e-9f39-52f1d0a4c6b2";
  const std::string session_id = "6f1d2c3b-aaaa-4bbb-8ccc-123456789abc";
  const std::string plain = "\x1b[1mhello from the host\x1b[0m \xe4\xbd\xa0\xe5\xa5\xbd\r\n";
  const std::string nonce(12, '\x07');
  auto key = e2ee::TerminalKey(root, device_id);
  EXPECT_TRUE(key);
  auto sealed = e2ee::SealWithNonceForTesting(*key, nonce, plain,
                                              e2ee::AssociatedData("terminal.output", session_id, 42));
  EXPECT_TRUE(sealed);
  auto input = e2ee::SealWithNonceForTesting(*key, nonce, "ls -la\r",
                                             e2ee::AssociatedData("terminal.input", session_id, 0));
  EXPECT_TRUE(input);
  return Json{{"rootKey", e2ee::EncodeKey(root)}, {"deviceId", device_id},   {"sessionId", session_id},
              {"sequence", 42},                   {"nonce", B64(nonce)},     {"plain", B64(plain)},
              {"sealed", B64(*sealed)},           {"input", B64(*input)},    {"inputPlain", B64("ls -la\r")}};
}

std::optional<std::string> FindChromium() {
  if (const char* path = std::getenv("TIDERUN_CHROMIUM"); path && *path) return std::string(path);
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto path = LookPath(name)) return path;
  }
  return std::nullopt;
}

TEST(WebViewer, InHeadlessChromiumAgainstTheRealRelayAndDaemon) {
  auto chromium = FindChromium();
  ASSERT_TRUE(chromium) << "Chromium is missing: scripts/setup.sh installs it";
  auto tmux = LookPath("tmux");
  ASSERT_TRUE(tmux);

  RelayProcess relay(TIDERUN_RELAY_BINARY);
  ASSERT_TRUE(relay.Start());
  Daemon daemon({.env = {{"TIDERUN_RELAY_URL", relay.url()},
                         {"TIDERUN_RELAY_HOST_TOKEN", relay.token()},
                         {"TIDERUN_RELAY_HEARTBEAT_MS", "200"}}});
  ASSERT_TRUE(daemon.Start());

  Json kat = KnownAnswer();
  TempDir scratch;
  Command command{
      .path = TIDERUN_NODE,
      .args = {JoinPath(TIDERUN_WEB_SOURCE_DIR, "test/browser_test.mjs")},
      .env = {{"TIDERUN_WEB_RELAY_PORT", std::to_string(relay.port())},
              {"TIDERUN_WEB_RELAY_URL", relay.url()},
              {"TIDERUN_WEB_SOCKET", daemon.socket()},
              {"TIDERUN_WEB_TMUX", *tmux},
              {"TIDERUN_WEB_TMUX_SOCKET", JoinPath(daemon.root(), "tmux/tiderun.sock")},
              {"TIDERUN_WEB_KAT", DumpJson(kat)},
              {"TIDERUN_CHROMIUM", *chromium},
              {"TIDERUN_WEB_SCRATCH", scratch.path()},
              {"HOME", scratch.path()}},
      .dir = TIDERUN_WEB_SOURCE_DIR,
      .stdin_mode = Stdio::kPipe,
      .stdout_mode = Stdio::kPipe,
      .stderr_mode = Stdio::kInherit,
  };
  auto child = Spawn(command);
  ASSERT_TRUE(child) << child.error().text();

  // The script's output, line by line; "control: …" lines are requests to
  // this side, answered on its standard input.
  std::string pending;
  std::string transcript;
  auto deadline = std::chrono::steady_clock::now() + 240s;
  bool timed_out = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      break;
    }
    pollfd p{child->stdout_fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, 500);
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::fprintf(stderr, "[browser] %s\n", line.c_str());
      transcript += line + "\n";
      if (line == "control: restart-relay") {
        auto restarted = relay.Restart();
        std::string answer = restarted ? "ok\n" : "error " + restarted.error().text() + "\n";
        EXPECT_TRUE(restarted) << restarted.error().text();
        (void)!::write(child->stdin_fd(), answer.data(), answer.size());
      }
    }
  }
  if (timed_out) child->Signal(SIGKILL);
  RunResult result = child->Wait();
  EXPECT_FALSE(timed_out) << "the browser test did not finish in time";
  EXPECT_EQ(result.exit_code, 0) << transcript << "\n--- daemon log ---\n" << daemon.Log();
  EXPECT_NE(transcript.find("browser tests passed"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace tiderun::relay
