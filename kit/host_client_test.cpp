// HostClient and its transport against a fake daemon that answers with
// whatever bytes a case asks for.
#include "kit/host_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "testing/env.h"

namespace tiderun::kit {

// Failures print as their texts.
void PrintTo(const HostClientError& e, std::ostream* os) { *os << e.description(); }

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Serves every connection on `path` with `reply`, given the request line. No
// reply (nullopt) keeps the connection open and silent until the client goes.
class FakeHost {
 public:
  using Reply = std::function<std::optional<std::string>(const json& request)>;

  // Binding and listening finish before the constructor returns, so a client may connect at once:
  // the kernel queues its connection until the serving thread accepts it.
  FakeHost(std::string path, Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The + 1 copies the terminating NUL as well; the longest path a case here uses is 103 bytes,
    // so 104 are written.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      ADD_FAILURE() << "listen on " << path_ << ": " << std::strerror(errno);
    }
    // Started in the body, not in the initializer list, because Serve uses mu_ and last_line_,
    // which are declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the waits, the join makes sure no thread still polls fd_, and
  // only then is it closed. Unlinking the path lets the next FakeHost bind it again, as bind fails
  // on an existing file.
  ~FakeHost() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

  std::string lastLine() {
    MutexLock lock(mu_);
    return last_line_;
  }

 private:
  // Waits in slices of 20 ms so that a raised stop_ is noticed soon; false means stopping and
  // nothing else. A peer that hangs up also makes poll return above zero, and the recv that
  // follows then reports the end.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(fd_)) {
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      char c;
      while (WaitReadable(conn) && recv(conn, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
      {
        MutexLock lock(mu_);
        last_line_ = line;
      }
      auto answer = reply_(json::parse(line, nullptr, false));
      if (answer) {
        std::string_view out(*answer);
        while (!out.empty()) {
          ssize_t n = send(conn, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          out.remove_prefix(static_cast<size_t>(n));
        }
      } else {
        char buf[64];
        while (WaitReadable(conn) && recv(conn, buf, sizeof buf, 0) > 0) {
        }
      }
      close(conn);
    }
  }

  std::string path_;
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  Mutex mu_;
  std::string last_line_ GUARDED_BY(mu_);
};

// An answer line echoing the request's id, with `members` added.
FakeHost::Reply Answer(json members, std::string tail = "\n") {
  // dump() writes no line feed, so `tail` has to bring it; a longer tail puts further lines into
  // the same answer. The captures are copies, since the reply runs later on the serving thread.
  return [members, tail](const json& request) -> std::optional<std::string> {
    json answer = {{"version", 1}, {"id", request.value("id", "")}};
    answer.update(members);
    return answer.dump() + tail;
  };
}

// Ignores the request and adds nothing: the id in the bytes cannot follow the one the client made
// up, and a line feed is there only if the case wrote one.
FakeHost::Reply Raw(std::string bytes) {
  return [bytes](const json&) -> std::optional<std::string> { return bytes; };
}

// What a case calls, reduced to its failure (nothing on success).
using Call = std::function<std::optional<HostClientError>(const HostClient&)>;

// Drops the type of the successful value, so calls with different result records fit into one
// table of cases.
template <class F>
Call Calling(F f) {
  return [f](const HostClient& client) -> std::optional<HostClientError> {
    auto result = f(client);
    if (result) return std::nullopt;
    return result.error();
  };
}

const Call kShutdown = Calling([](const HostClient& c) { return c.shutdown(); });
const Call kSnapshot = Calling([](const HostClient& c) { return c.snapshot(); });
const Call kRename = Calling([](const HostClient& c) { return c.rename("s1", "x", 2); });

// Holds each member the TerminalSession reader requires and leaves out its three optional ones.
// Name "now" and version 4 differ from what the renames in these tests send, so a result that
// merely echoed the request would show.
json SessionJson() {
  return {{"sessionId", "s1"},  {"displayName", "now"},       {"version", 4},
          {"macDeviceId", "m"}, {"tmuxSessionName", "tr_a"},  {"terminalBundleId", "b"},
          {"agentId", "a"},     {"lifecycleState", "active"}, {"activityState", "idle"},
          {"lastOutputSeq", 0}, {"updatedAtMs", 1},           {"createdAtMs", 1}};
}

// Runs the same JSON through decode that the fake host sends, so the expected record equals the
// received one member by member. The dereference relies on SessionJson staying complete.
HostAPIError ConflictError() {
  TerminalSession session = *decode<TerminalSession>(SessionJson());
  return {.code = "version_conflict",
          .message = "rename: terminal name was changed by another client",
          .data = RenameResult{session}};
}

class HostClientFake : public ::testing::Test {
 protected:
  // Gives the same path throughout one test; gtest builds a new fixture, and so a new directory,
  // for each test.
  std::string Path() const { return dir_.Join("h.sock"); }
  TempDir dir_;
};

TEST_F(HostClientFake, AnswersMapToOneResultOrError) {
  struct Case {
    const char* name;
    Call call;
    FakeHost::Reply reply;
    std::optional<HostClientError> want;  // nothing: success
  };
  json error = {{"code", "operation_failed"}, {"message", "disk full"}};
  HostClientError failed = HostClientError::requestFailed({"operation_failed", "disk full", {}});
  // The table also fixes which finding wins when several apply: a foreign id beats the error
  // beside it, and an error beats a result beside it. An answer with `ok` false decodes well but
  // still has to come out as a failed request. The oversized answer is one byte past
  // kMaxResponseBytes.
  const Case cases[] = {
      {"empty result", kShutdown, Answer({{"result", json::object()}}), std::nullopt},
      {"two lines in one write: only the first counts", kShutdown,
       Answer({{"result", json::object()}}, "\n{\"version\":1}\nmore"), std::nullopt},
      {"no result member", kShutdown, Answer(json::object()), HostClientError::missingResult()},
      {"null result", kShutdown, Answer({{"result", nullptr}}), HostClientError::missingResult()},
      {"no line feed before close", kShutdown, Raw(R"({"version":1,"id":"x","result":{}})"),
       HostClientError::disconnected()},
      {"nothing before close", kShutdown, Raw(""), HostClientError::disconnected()},
      {"mismatched id, even with an error", kShutdown,
       Raw(R"({"version":1,"id":"other","error":{"code":"c","message":"m"}})"
           "\n"),
       HostClientError::responseIDMismatch()},
      {"both error and result", kShutdown, Answer({{"error", error}, {"result", json::object()}}),
       failed},
      {"error", kSnapshot, Answer({{"error", error}}), failed},
      {"version conflict carries the current record", kRename,
       Answer({{"error",
                {{"code", "version_conflict"},
                 {"message", "rename: terminal name was changed by another client"},
                 {"data", {{"session", SessionJson()}}}}}}),
       HostClientError::requestFailed(ConflictError())},
      {"data without a session", kRename,
       Answer({{"error", {{"code", "c"}, {"message", "m"}, {"data", {{"x", 1}}}}}}),
       HostClientError::decodingFailed("error.data.session: required member is missing")},
      {"data not an object", kRename,
       Answer({{"error", {{"code", "c"}, {"message", "m"}, {"data", "text"}}}}),
       HostClientError::decodingFailed("error.data: expected an object, found string")},
      {"result of the wrong shape", kSnapshot, Answer({{"result", json::array()}}),
       HostClientError::decodingFailed("result: expected an object, found array")},
      {"no id", kShutdown,
       Raw(R"({"version":1,"result":{}})"
           "\n"),
       HostClientError::decodingFailed("id: required member is missing")},
      {"no version", kShutdown,
       Raw(R"({"id":"x","result":{}})"
           "\n"),
       HostClientError::decodingFailed("version: required member is missing")},
      {"pairing confirm not done",
       Calling([](const HostClient& c) { return c.confirmPairing("o", "c", true, {"viewer"}); }),
       Answer({{"result", {{"ok", false}}}}),
       HostClientError::requestFailed({"operation_failed", "本机服务未完成配对操作", {}})},
      {"device revoke not done", Calling([](const HostClient& c) { return c.revokeDevice("d"); }),
       Answer({{"result", {{"ok", false}}}}),
       HostClientError::requestFailed({"operation_failed", "本机服务未完成设备撤销", {}})},
      {"device revoke done", Calling([](const HostClient& c) { return c.revokeDevice("d"); }),
       Answer({{"result", {{"ok", true}}}}), std::nullopt},
      {"a silent host times out", kSnapshot, [](const json&) { return std::nullopt; },
       HostClientError::timedOut()},
      {"more than 2 MiB without a line end", kSnapshot,
       Raw(std::string(kMaxResponseBytes + 1, 'x')), HostClientError::responseTooLarge()},
  };
  // Each round binds the same path again, which works because the previous host unlinked it on
  // leaving its scope. The client is declared last and therefore goes first.
  for (const auto& c : cases) {
    FakeHost host(Path(), c.reply);
    // The short limit keeps the silent case quick, which waits it out in full.
    HostClient client(Path(), 300ms);
    // An empty optional on both sides means success, so one comparison covers both outcomes.
    EXPECT_EQ(c.call(client), c.want) << c.name;
  }
}

TEST_F(HostClientFake, NotJsonIsADecodingFailure) {
  FakeHost host(Path(), Raw("hello\n"));
  auto r = HostClient(Path(), 300ms).shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostClientError::Kind::decodingFailed);
  // Only the prefix is compared, because the rest of the text is not fixed by this test.
  EXPECT_TRUE(r.error().description().starts_with("Lumenfold 本机服务响应异常："))
      << r.error().description();
}

TEST_F(HostClientFake, RequestLineHasSortedKeysAndAnUpperCaseUUID) {
  FakeHost host(Path(), Answer({{"result", {{"session", SessionJson()}}}}));
  auto r = HostClient(Path()).rename("s1", "名字", 0);
  ASSERT_TRUE(r) << r.error().description();
  // The name comes from the answer; the request asked for another one.
  EXPECT_EQ(r->session.displayName, "now");
  // The whole line must match, so an extra member or another key order fails. The 4 and the [89AB]
  // are the version and variant digits of a random UUID. An expected version of 0 must still be
  // sent.
  std::regex want(
      R"(\{"id":"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}",)"
      R"("method":"session.rename","params":\{"displayName":"名字","expectedVersion":0,)"
      R"("sessionId":"s1"\},"version":1\})");
  EXPECT_TRUE(std::regex_match(host.lastLine(), want)) << host.lastLine();

  // The host still answers with a rename result. Snapshot requires `host`, which is missing there,
  // so decoding fails, but the request line has been recorded by then and can be checked.
  ASSERT_TRUE(HostClient(Path()).snapshot().error().kind() ==
              HostClientError::Kind::decodingFailed);
  EXPECT_TRUE(host.lastLine().find(R"("method":"state.get","params":{},"version":1})") !=
              std::string::npos)
      << host.lastLine();
}

TEST_F(HostClientFake, SocketPathLimitIs103Bytes) {
  // Pad the socket's own name so the whole path is exactly 103 bytes.
  std::string base = dir_.path() + "/";
  // The padding depends on the length of the temporary directory: with a base of 20 bytes, 83
  // letters are added.
  std::string path = base + std::string(kMaxSocketPathBytes - base.size(), 's');
  ASSERT_EQ(path.size(), 103u);
  FakeHost host(path, Answer({{"result", json::object()}}));
  EXPECT_TRUE(HostClient(path).shutdown());
  // A host is listening on the 103-byte path, so the one extra byte is all that separates this
  // call from the successful one above.
  auto tooLong = HostClient(path + "x").shutdown();
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(), HostClientError::socketPathTooLong());
  EXPECT_EQ(tooLong.error().description(), "本机服务连接路径过长");
}

TEST_F(HostClientFake, NoSocketIsAConnectionFailure) {
  // The directory exists but nobody has bound the socket in it, which is why the expected reason
  // is ENOENT.
  auto r = HostClient(Path()).snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HostClientError::connectionFailed(std::strerror(ENOENT)));
  EXPECT_EQ(r.error().description(),
            std::string("无法连接 Lumenfold 本机服务：") + std::strerror(ENOENT));
}

TEST(HostClientError, Descriptions) {
  struct Case {
    HostClientError error;
    const char* text;
  };
  // A failed request shows the host's message alone, without its code or a prefix.
  const Case cases[] = {
      {HostClientError::connectionFailed("Connection refused"),
       "无法连接 Lumenfold 本机服务：Connection refused"},
      {HostClientError::decodingFailed("id: required member is missing"),
       "Lumenfold 本机服务响应异常：id: required member is missing"},
      {HostClientError::requestFailed({"not_found", "terminal session not found", {}}),
       "terminal session not found"},
      {HostClientError::socketPathTooLong(), "本机服务连接路径过长"},
      {HostClientError::disconnected(), "Lumenfold 本机服务连接已断开"},
      {HostClientError::responseIDMismatch(), "Lumenfold 本机服务响应编号不匹配"},
      {HostClientError::missingResult(), "Lumenfold 本机服务返回内容不完整"},
      {HostClientError::responseTooLarge(), "Lumenfold 本机服务返回内容过大"},
      {HostClientError::timedOut(), "操作可能已完成，请刷新"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
}

TEST(UnixSocketTransport, TimeoutFollowsTheMethod) {
  struct Case {
    const char* request;
    std::chrono::seconds want;
  };
  // Only the two exact method names get the long limit. Another letter case, a method that is not
  // text and a request that is not JSON all fall back to 8 seconds rather than failing.
  for (auto c : {Case{R"({"method":"session.create"})", 25s},
                 Case{R"({"id":"1","method":"session.reattach","params":{}})", 25s},
                 Case{R"({"method":"state.get"})", 8s}, Case{R"({"method":"Session.create"})", 8s},
                 Case{R"({"method":7})", 8s}, Case{"not json", 8s}}) {
    EXPECT_EQ(UnixSocketTransport::timeoutFor(c.request), c.want) << c.request;
  }
}

// The only use of defaultSocketPath in this binary, so it sees the first
// computation of the process.
TEST(HostClientDefaults, SocketPathIgnoresAnEmptyStateRootAndIsComputedOnce) {
  TempDir home;
  tiderun::testing::ScopedEnv env{
      {"HOME", home.path().c_str()}, {"TIDERUN_STATE_ROOT", ""}, {"XDG_STATE_HOME", nullptr}};
  std::string first = HostClient::defaultSocketPath();
  env.Set("TIDERUN_STATE_ROOT", "/elsewhere");
  std::string second = HostClient::defaultSocketPath();
  env.Restore();
  EXPECT_EQ(first, home.path() + "/.local/state/Tiderun/tiderun.sock");
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace tiderun::kit
