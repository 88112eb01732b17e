// Typing through a session's control-mode stream on a real private tmux
// server: bytes and keys reach the pane's program exactly, refusals read as a
// tmux process reports them, and a closed stream hands the input back.
#include "host/stream/input.h"

#include <gtest/gtest.h>

#include "host/stream/manager.h"
#include "host/tmux/input.h"
#include "host/tmux/tmux_testing.h"

namespace tiderun::stream {
namespace {

using tmux::testing::Eventually;

constexpr char kName[] = "tr_stream_input";
constexpr char kMissing[] = "tr_no_such_session";

class StreamInputTest : public tmux::testing::PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    recorder_ = InputRecorder("ready\\n");
    StartSession(kName, recorder_.script);
    ASSERT_TRUE(Eventually([&] {
      auto text = client_.CaptureVisiblePane(ctx_, kName);
      return text && text->find("ready") != std::string::npos;
    }));
    manager_ = std::make_unique<Manager>(client_.Path, client_.Socket);
    auto stream = manager_->EnsureStream(ctx_, kName);
    ASSERT_TRUE(stream) << stream.error().text();
    stream_ = *stream;
  }
  void TearDown() override {
    stream_.reset();
    if (manager_) manager_->Close();
    PrivateServerTest::TearDown();
  }
  // Waits until the program has recorded `want` and compares.
  void ExpectRecorded(const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return ReadOutput(recorder_.output).size() >= want.size(); }));
    EXPECT_EQ(ReadOutput(recorder_.output), want);
  }

  Context ctx_ = Context::Background();
  Recorder recorder_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<StreamSession> stream_;
};

TEST_F(StreamInputTest, BytesReachTheProgramExactly) {
  std::string controls;
  for (int c = 1; c < 0x80; ++c) controls += static_cast<char>(c);
  // The largest input a phone may send: 32 whole commands of 1,024 bytes.
  std::string limit(32768, 'x');
  for (size_t i = 0; i < limit.size(); ++i) limit[i] = static_cast<char>('a' + i % 26);
  limit[1023] = '\x1b';  // the last byte of the first command
  limit[1024] = '[';     // the first of the second
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"control and ASCII", controls},
      {"UTF-8", "h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\x89\r"},
      {"one past a command", std::string(1025, 'q')},
      {"limit", limit},
      {"empty", ""},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = SendBytes(*stream_, ctx_, kName, c.bytes);
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(*sent) << sent->error().text();
    want += c.bytes;
    ExpectRecorded(want);
  }
  EXPECT_FALSE(stream_->closed());
}

TEST_F(StreamInputTest, CommandsMatchTheProcessPath) {
  auto commands = HexInputCommands(kName, std::string(1025, 'A') + "\n");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], "send-keys -t =tr_stream_input: -H 41 0a");
  EXPECT_EQ(commands[0].size(), std::string("send-keys -t =tr_stream_input: -H").size() + 1024 * 3);
  EXPECT_TRUE(HexInputCommands(kName, "").empty());
}

TEST_F(StreamInputTest, KeysReachTheProgramAndLeaveCopyMode) {
  struct Case {
    const char* key;
    std::string bytes;
  };
  const Case cases[] = {{"enter", "\r"}, {"tab", "\t"}, {"c-c", "\x03"}, {"up", "\x1b[A"}};
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(client_.Run(ctx_, {"copy-mode", "-t", "=" + std::string(kName) + ":"}));
    auto sent = SendKey(*stream_, ctx_, kName, c.key);
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(*sent) << sent->error().text();
    want += c.bytes;
    ExpectRecorded(want);
    EXPECT_EQ(Display("=" + std::string(kName) + ":", "#{pane_in_mode}"), "0");
  }
  // Outside copy mode the refused cancel changes nothing.
  auto sent = SendKey(*stream_, ctx_, kName, "escape");
  ASSERT_TRUE(sent.has_value() && *sent);
  ExpectRecorded(want + "\x1b");
}

TEST_F(StreamInputTest, ANewStreamIsAttachedBeforeOtherClientsActOnTheSession) {
  // tmux 3.3a can crash when copy-mode meets a control client that is still
  // attaching; a stream is handed out only once tmux has answered the attach.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    stream_->Fail(Error("next round"));
    auto stream = manager_->EnsureStream(ctx_, kName);
    ASSERT_TRUE(stream) << stream.error().text();
    stream_ = *stream;
    auto entered = client_.Run(ctx_, {"copy-mode", "-t", "=" + std::string(kName) + ":"});
    ASSERT_TRUE(entered) << entered.error().text();
    ASSERT_TRUE(client_.Run(ctx_, {"copy-mode", "-q", "-t", "=" + std::string(kName) + ":"}));
  }
  EXPECT_FALSE(stream_->closed());
}

TEST_F(StreamInputTest, RefusalsReadAsTheProcessPathReportsThem) {
  auto unknown = SendKey(*stream_, ctx_, kName, "Enter");
  ASSERT_TRUE(unknown.has_value());
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().text(), "unsupported terminal key");

  auto invalid = SendBytes(*stream_, ctx_, "not-managed", "x");
  ASSERT_TRUE(invalid.has_value());
  ASSERT_FALSE(*invalid);
  EXPECT_EQ(invalid->error().text(), "invalid internal tmux session name");

  // tmux refuses a target it cannot find; both paths say so alike.
  auto by_process = tmux::SendBytes(client_, ctx_, kMissing, "x");
  ASSERT_FALSE(by_process);
  auto by_stream = SendBytes(*stream_, ctx_, kMissing, "x");
  ASSERT_TRUE(by_stream.has_value());
  ASSERT_FALSE(*by_stream);
  EXPECT_EQ(by_stream->error().text(), by_process.error().text());
  EXPECT_NE(by_stream->error().text().find("can't find session"), std::string::npos);
  auto key_by_process = tmux::SendKey(client_, ctx_, kMissing, "enter");
  auto key_by_stream = SendKey(*stream_, ctx_, kMissing, "enter");
  ASSERT_FALSE(key_by_process);
  ASSERT_TRUE(key_by_stream.has_value());
  ASSERT_FALSE(*key_by_stream);
  EXPECT_EQ(key_by_stream->error().text(), key_by_process.error().text());

  // The stream carries on after a refusal.
  EXPECT_FALSE(stream_->closed());
  auto sent = SendBytes(*stream_, ctx_, kName, "after");
  ASSERT_TRUE(sent.has_value() && *sent);
  ExpectRecorded("after");
}

TEST_F(StreamInputTest, RefusalStopsTheBatchAfterEarlierCommands) {
  bool written = false;
  auto outcome = stream_->RunCommandsUntilRefused(
      ctx_,
      {"send-keys -t =tr_stream_input: -H 61", "send-keys -t =tr_no_such_session: -H 62",
       "send-keys -t =tr_stream_input: -H 63"},
      &written);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(written);
  EXPECT_TRUE(outcome->refused);
  EXPECT_EQ(outcome->completed, 1u);
  EXPECT_EQ(outcome->refusal, "can't find session: tr_no_such_session\n");
  ExpectRecorded("a");
}

TEST_F(StreamInputTest, ClosedStreamHandsTheInputBack) {
  stream_->Fail(Error("test ends the stream"));
  EXPECT_FALSE(SendBytes(*stream_, ctx_, kName, "x").has_value());
  EXPECT_FALSE(SendKey(*stream_, ctx_, kName, "enter").has_value());
  // Refusals that need no tmux still answer.
  auto unknown = SendKey(*stream_, ctx_, kName, "nope");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->error().text(), "unsupported terminal key");
  EXPECT_EQ(ReadOutput(recorder_.output), "");
}

}  // namespace
}  // namespace tiderun::stream
