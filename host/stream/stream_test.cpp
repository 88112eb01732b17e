/*
 * Drives a stream session with tmux control-mode text and checks what it sends, numbers, delivers
 * and logs. Most tests hand lines straight to the session on the test's own thread and read its
 * commands from a pipe; a later group runs a shell script through the manager and the real reader.
 * Session state can be checked as soon as a line is handled, but events reach recorders on
 * detached delivery threads, so tests wait for them with a time limit. A batch needs the session
 * to be ready, then its command line to be read, then its reply blocks, in that order.
 */
#include "host/stream/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "host/stream/manager.h"
#include "host/stream/stream_testing.h"
#include "host/tmux/tmux_testing.h"

namespace tiderun::stream {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;

// A stream fed by hand: the test plays tmux, reading the commands the stream
// writes and answering with control lines.
class ScriptedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a pipe whose read end is closed would kill the whole test process
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(pipe(fds_), 0);
    // The session gets the write end and the test keeps the read end, so the test sees the
    // commands just as tmux would.
    stream_ = StreamSession::ForTesting("tr_test", fds_[1]);
  }
  void TearDown() override {
    // The session is ended while its descriptor is still open; closing first would leave it with a
    // number the system may hand out again.
    stream_->Fail(Error("test over"));
    close(fds_[0]);
    close(fds_[1]);
  }

  // The next command line the stream wrote.
  std::string ReadCommand() {
    // Blocks until a whole line has arrived, so its return also proves that the batch on the other
    // thread has sent its command. Reading one byte at a time leaves whatever follows the newline
    // in the pipe for the next call.
    std::string line;
    char c;
    while (read(fds_[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Registers the subscriber before starting its delivery thread, because Start expects the stream
  // it is registered in. The caller gets just the recorder; the delivery thread keeps the
  // subscriber alive.
  std::shared_ptr<EventRecorder> Subscribe(const std::string& id = "sub1") {
    auto recorder = std::make_shared<EventRecorder>();
    auto sub = std::make_shared<Subscriber>(id, "device-123456789", "session-1",
                                            recorder->Publisher(), 80, 24);
    std::shared_ptr<Subscriber> replaced;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(stream_->AddSubscriber(sub, "", &replaced), StreamSession::AddOutcome::kAdded);
    sub->Start(stream_);
    return recorder;
  }

  // Lines are handled on the calling thread, so when this returns the stream has processed them,
  // though their events may still be on the way to the recorders.
  void Feed(std::initializer_list<std::string> lines) {
    for (const auto& line : lines) stream_->HandleLine(line);
  }

  // Runs a batch on another thread; the caller answers it.
  std::future<Result<StreamSession::BatchResult>> Batch(std::vector<std::string> commands,
                                                       Context ctx = Context::Background()) {
    // The commands and context are copied into the task. A future from std::async blocks in its
    // destructor until the task is done, so a batch has to be answered, cancelled or failed before
    // the test's scope ends.
    return std::async(std::launch::async, [this, commands, ctx] {
      return stream_->RunCommandBatch(ctx, commands);
    });
  }

  int fds_[2] = {-1, -1};
  std::shared_ptr<StreamSession> stream_;
};

// Both panes share one sequence. The second line has empty data and uses up no number, so the four
// lines give numbers 1, 2 and 3. Octal escapes are decoded: \134 is 92, a backslash, and \033 is
// 27, the escape character.
TEST_F(ScriptedStreamTest, NumbersNonEmptyOutputFromOne) {
  auto rec = Subscribe();
  Feed({"%output %1 first", "%output %1 ", "%output %2 a\\134b", "%output %1 \\033[0m"});
  ASSERT_TRUE(rec->WaitFor([](auto& e) { return e.size() == 3; }));
  auto events = rec->Events();
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[0].data, "first");
  EXPECT_EQ(events[0].type, "terminal.output");
  EXPECT_EQ(events[0].device_id, "device-123456789");
  EXPECT_EQ(events[0].session_id, "session-1");
  EXPECT_EQ(events[0].subscription_id, "sub1");
  EXPECT_GT(events[0].created_at_ms, 0);
  EXPECT_EQ(events[1].sequence, 2u);
  EXPECT_EQ(events[1].data, "a\\b");
  EXPECT_EQ(events[2].sequence, 3u);
  EXPECT_EQ(events[2].data, "\x1b[0m");
  EXPECT_EQ(stream_->last_sequence(), 3u);
}

// The third case differs from a valid empty output line just by the missing space after the pane
// id. In the second, 8 is not an octal digit, and the reported offset is that of the backslash
// within the data.
TEST_F(ScriptedStreamTest, BadOutputLinesFailTheStream) {
  const struct {
    std::string line, error;
  } cases[] = {
      {"%output %1 ab\\", "trailing backslash in tmux %output"},
      {"%output %1 \\08", "unsupported tmux escape at byte 0"},
      {"%output %1", "malformed tmux %output line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A failed stream stays closed, so each case needs a new one.
    stream_ = StreamSession::ForTesting("tr_test", fds_[1]);
    std::vector<std::string> logged;
    std::mutex log_mu;
    SetLogSink([&](std::string_view line) {
      std::lock_guard lock(log_mu);
      logged.emplace_back(line);
    });
    // This notification makes the stream ready for commands; without it the batch would not be
    // sent and ReadCommand would block.
    Feed({"%session-changed $0 tr_test"});
    auto pending = Batch({"display -p x"});
    // Reading the command first makes sure the bad line arrives while the batch is waiting for its
    // reply.
    EXPECT_EQ(ReadCommand(), "display -p x");
    Feed({c.line});
    // The sink refers to locals of this loop body, so it is removed before the assertions that may
    // return early.
    SetLogSink({});
    EXPECT_TRUE(stream_->closed());
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    std::lock_guard lock(log_mu);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("[termdiag] stream.end session=tr_test err=" + c.error),
              std::string::npos);
  }
}

// The keyword must match as a whole word: %outputs is ignored like an unknown notification, and it
// does not fail the stream.
TEST_F(ScriptedStreamTest, KeywordLookalikeIsNotOutput) {
  auto rec = Subscribe();
  Feed({"%outputs %1 x", "%output %1 y"});
  ASSERT_TRUE(rec->WaitFor([](auto& e) { return e.size() == 1; }));
  EXPECT_EQ(rec->Events()[0].data, "y");
  EXPECT_FALSE(stream_->closed());
}

// The opening block has flags 0 and is not counted as a reply. The three commands travel as one
// line but are answered by three blocks, numbered 7, 8 and 9 here.
TEST_F(ScriptedStreamTest, BatchOfThreeEndsAfterThirdBlockWithVerbatimReplies) {
  Feed({"%begin 100 5 0", "%end 100 5 0", "%session-changed $1 tr_test", "%output %1 before"});
  auto pending = Batch({"a", "b", "c"});
  EXPECT_EQ(ReadCommand(), "a ; b ; c");
  // Reply text is kept as it came: \033 stays four characters, unlike in %output data.
  Feed({"%begin 200 7 1", "one \\033 \\\\ raw", "%end 200 7 1", "%begin 200 8 1",
        // Reply text that looks like guards of another block, or this block's
        // guard with another time or a fifth field, is text.
        "%end 201 8 1", "%end 200 8 1 x", "%end 200 9 1", "%end 200 8 1", "%begin 200 9 1",
        "three"});
  // The text of block 9 has arrived but not its closing guard, so the batch must still be waiting.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  Feed({"%end 200 9 1"});
  auto result = pending.get();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The boundary is the last output number given out before the reply: "before" took number 1.
  EXPECT_EQ(result->boundary, 1u);
  EXPECT_EQ(result->output,
            "one \\033 \\\\ raw\n%end 201 8 1\n%end 200 8 1 x\n%end 200 9 1\nthree\n");
  EXPECT_FALSE(stream_->closed());
}

TEST_F(ScriptedStreamTest, ErrorBlockEndsBatchAtOnce) {
  Feed({"%session-changed $1 tr_test"});
  auto pending = Batch({"a", "b", "c"});
  ReadCommand();
  // Block 10 succeeds and block 11 closes with %error, which ends the batch without waiting for a
  // third. The text inside the failed block does not appear in the reported error.
  Feed({"%begin 1 10 1", "%end 1 10 1", "%begin 1 11 1", "no such thing", "%error 1 11 1"});
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "tmux control command failed");
  // The third block comes later and belongs to nobody; the stream stays up.
  Feed({"%begin 1 12 1", "%end 1 12 1"});
  EXPECT_FALSE(stream_->closed());
}

// What comes between two replies decides the result: pane output or a hook's block (flags 0) fails
// the batch, while a plain notification is harmless. In all three cases the stream itself stays
// open.
TEST_F(ScriptedStreamTest, InterleavingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> between;  // lines between block 1 and block 2
    std::string error;
    std::string output;
  } cases[] = {
      {"output between blocks", {"%output %1 x"}, "pane output interleaved with snapshot command batch",
       ""},
      {"hook block between blocks",
       {"%begin 5 50 0", "%output %1 not output", "hook text", "%end 5 50 0"},
       "hook commands interleaved with snapshot command batch", ""},
      {"notification between blocks", {"%window-renamed @1 x"}, "", "r1\nr2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = StreamSession::ForTesting("tr_test", fds_[1]);
    auto rec = Subscribe();
    Feed({"%session-changed $1 tr_test"});
    auto pending = Batch({"a", "b"});
    ReadCommand();
    Feed({"%begin 9 20 1", "r1", "%end 9 20 1"});
    // Feed takes an initializer list, so the lines of a vector are passed on one by one.
    for (const auto& line : c.between) stream_->HandleLine(line);
    Feed({"%begin 9 21 1", "r2", "%end 9 21 1"});
    auto result = pending.get();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(result->output, c.output);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
    // A hook block's lines are neither output nor reply text.
    if (std::string(c.name) == "hook block between blocks") {
      // The %output line inside the hook block is that block's text, so it must not have been
      // given a number.
      EXPECT_EQ(stream_->last_sequence(), 0u);
    }
    EXPECT_FALSE(stream_->closed());
  }
}

// The same kind of hook block that fails a batch between replies is harmless before the first one.
// The %end with number 31 does not close block 30, so the %output after it is still block text and
// the boundary stays 0.
TEST_F(ScriptedStreamTest, HookBlockBeforeFirstReplyIsSkippedSilently) {
  Feed({"%session-changed $1 tr_test"});
  auto pending = Batch({"a"});
  ReadCommand();
  Feed({"%begin 9 30 0", "%end 9 31 0", "%output %1 inside", "%end 9 30 0", "%begin 9 32 1", "ok",
        "%end 9 32 1"});
  auto result = pending.get();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->output, "ok\n");
  EXPECT_EQ(result->boundary, 0u);
}

TEST_F(ScriptedStreamTest, CommandsWaitUntilReady) {
  // No readiness line has been fed, so the deadline passes while the call waits to send. It can
  // run on the test's thread because no answer is needed.
  auto early = stream_->RunCommandBatch(Context::Background().WithTimeout(50ms), {"a"});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "context deadline exceeded");
  EXPECT_FALSE(stream_->closed());  // nothing was sent, nothing to abandon

  auto pending = Batch({"a"});
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // The attach's own reply block, when it has flags 1, also makes it ready.
  Feed({"%begin 1 1 1", "%end 1 1 1"});
  // Block 1 was used up as the ready signal, not taken as the reply to "a"; that reply is block 2.
  EXPECT_EQ(ReadCommand(), "a");
  Feed({"%begin 1 2 1", "%end 1 2 1"});
  EXPECT_TRUE(pending.get().has_value());
}

TEST_F(ScriptedStreamTest, AbandonedCommandFailsTheStream) {
  auto rec = Subscribe();
  Feed({"%session-changed $1 tr_test"});
  auto ctx = Context::Background().WithCancel();
  auto pending = Batch({"slow"}, ctx);
  // The command has to be on the wire before the cancel. Giving up before sending leaves the
  // stream open, as in the test above; giving up after sending closes it.
  ReadCommand();
  ctx.Cancel();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_TRUE(stream_->closed());
  auto again = stream_->RunCommandBatch(Context::Background(), {"x"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "terminal stream is closed");
  EXPECT_EQ(stream_->SubscriberCount(), 0u);
}

// The stream is not ready here and the context has no deadline, so the refusal must come before
// any waiting or the test would hang.
TEST_F(ScriptedStreamTest, EmptyBatchIsRefused) {
  auto result = stream_->RunCommandBatch(Context::Background(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "empty tmux command batch");
}

// A subscriber whose publisher blocks on output until released; `entered`
// turns true once its delivery is stuck in the publisher.
struct BlockedViewer {
  // May be fulfilled once at most. If a test returns early without doing so, destroying the
  // promise also makes the future ready, so the delivery thread does not stay stuck.
  std::promise<void> release;
  // Built from `release`, so it must be declared after it.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  BlockedViewer() {
    // The gate holds its own copies of the future and the flag, because a delivery thread may
    // still be running it after this struct is gone.
    recorder->gate = [released = released, entered = entered](const model::Event& e) -> Status {
      // Other events, such as the gap, pass straight through even while an output event is held.
      if (e.type == "terminal.output") {
        *entered = true;
        released.wait();
      }
      return {};
    };
  }
};

TEST_F(ScriptedStreamTest, FullQueueDropsOnlyThatSubscriberWithOneGap) {
  BlockedViewer slow;
  auto slow_sub = std::make_shared<Subscriber>("slow-subscription-id", "device-slow-1234",
                                               "session-1", slow.recorder->Publisher(), 80, 24);
  std::shared_ptr<Subscriber> none;
  ASSERT_EQ(stream_->AddSubscriber(slow_sub, "", &none), StreamSession::AddOutcome::kAdded);
  slow_sub->Start(stream_);
  auto fast = Subscribe("fast");

  std::vector<std::string> logged;
  std::mutex log_mu;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logged.emplace_back(line);
  });
  // The slow delivery takes chunk 1 and blocks; chunks 2..129 fill its
  // queue; chunk 130 drops it.
  stream_->HandleLine("%output %1 c1");
  // Chunk 1 must have left the queue before more are sent; otherwise it would take one of the 128
  // places and the drop would come one chunk early.
  ASSERT_TRUE(tmux::testing::Eventually([&] { return slow.entered->load(); }));
  // The fast viewer is let to keep up, so only the slow one falls behind.
  for (size_t i = 2; i <= 129; ++i) {
    stream_->HandleLine("%output %1 c" + std::to_string(i));
    ASSERT_TRUE(fast->WaitFor([i](auto& e) { return e.size() == i; }));
  }
  // Chunks 2 to 129 are exactly 128 entries, so the queue is full but nothing has been refused
  // yet.
  EXPECT_EQ(stream_->SubscriberCount(), 2u);
  stream_->HandleLine("%output %1 c130");
  EXPECT_EQ(stream_->SubscriberCount(), 1u);
  stream_->HandleLine("%output %1 c131");
  SetLogSink({});
  slow.release.set_value();

  ASSERT_TRUE(fast->WaitFor([](auto& e) { return e.size() == 131; }));
  auto events = fast->Events();
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
  int gaps = 0;
  // Chunk 1 may also be recorded once released, so the events are filtered by type rather than
  // counted.
  for (const auto& e : slow.recorder->Events()) {
    if (e.type != "terminal.gap") continue;
    ++gaps;
    // The gap carries the number of the first chunk the subscriber did not get.
    EXPECT_EQ(e.sequence, 130u);
    EXPECT_EQ(e.subscription_id, "slow-subscription-id");
    EXPECT_EQ(e.device_id, "device-slow-1234");
    EXPECT_EQ(e.session_id, "session-1");
    EXPECT_TRUE(e.data.empty());
  }
  EXPECT_EQ(gaps, 1);
  std::lock_guard lock(log_mu);
  int gap_lines = 0;
  for (const auto& line : logged) {
    // The log shows the first eight characters of the device and subscription ids.
    if (line.find("[termdiag] output.gap session=tr_test device=device-s sub=slow-sub seq=130") !=
        std::string::npos) {
      ++gap_lines;
    }
  }
  EXPECT_EQ(gap_lines, 1);
  EXPECT_FALSE(stream_->closed());
}

// The reader queues the output of one read without waking the subscribers
// and wakes them at its end; a subscriber left asleep is still woken once its
// queue holds kWakeThreshold entries, long before it could overflow.
TEST_F(ScriptedStreamTest, DeferredOutputWakesTheViewerWhenItsQueueFillsOrWhenAsked) {
  auto recorder = std::make_shared<EventRecorder>();
  auto sub = std::make_shared<Subscriber>("sub1", "device-123456789", "session-1",
                                          recorder->Publisher(), 80, 24);
  // The subscriber is started but not registered in the stream, so its queue receives just what
  // this test offers.
  sub->Start(stream_);
  auto chunk = std::make_shared<const std::string>("x");
  uint64_t seq = 0;
  // The threshold is 128 / 8 = 16. These entries are offered with `wake` off, and the one that
  // brings the queue to 16 wakes the thread by itself.
  for (size_t i = 0; i < kWakeThreshold; ++i) ASSERT_TRUE(sub->TryEnqueue({++seq, chunk}, false));
  EXPECT_TRUE(recorder->WaitFor([](auto& e) { return e.size() == kWakeThreshold; }));
  // One entry in an otherwise empty queue is far below the threshold, so its delivery relies on
  // the explicit Wake.
  ASSERT_TRUE(sub->TryEnqueue({++seq, chunk}, false));
  sub->Wake();
  EXPECT_TRUE(recorder->WaitFor([](auto& e) { return e.size() == kWakeThreshold + 1; }));
  auto events = recorder->Events();
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
  // Failing the stream in TearDown would not reach an unregistered subscriber, and its detached
  // thread would wait for entries for good.
  sub->Close();
}

TEST_F(ScriptedStreamTest, DroppingTheOnlySubscriberEndsTheStream) {
  BlockedViewer slow;
  auto sub =
      std::make_shared<Subscriber>("only", "dev", "session-1", slow.recorder->Publisher(), 80, 24);
  std::shared_ptr<Subscriber> none;
  ASSERT_EQ(stream_->AddSubscriber(sub, "", &none), StreamSession::AddOutcome::kAdded);
  sub->Start(stream_);
  stream_->HandleLine("%output %1 x");
  ASSERT_TRUE(tmux::testing::Eventually([&] { return slow.entered->load(); }));
  // These 129 lines are 128 that fill the queue and one that finds it full. With no other
  // subscriber left, the drop closes the stream.
  for (int i = 2; i <= 130; ++i) stream_->HandleLine("%output %1 x");
  EXPECT_TRUE(stream_->closed());
  slow.release.set_value();
  // The gap is sent by the reader while the delivery is still stuck.
  ASSERT_TRUE(slow.recorder->WaitFor([](auto& e) {
    // The gap comes first although chunk 1 was taken earlier: the recorder stores an event after
    // its gate returns, and chunk 1 is still held there.
    return !e.empty() && e.front().type == "terminal.gap";
  }));
  EXPECT_EQ(slow.recorder->Events().front().sequence, 130u);
}

TEST_F(ScriptedStreamTest, PublisherErrorDropsOnlyThatSubscriber) {
  auto failing = std::make_shared<EventRecorder>();
  // The error goes back to the delivery thread, which removes its subscriber from the stream,
  // closes it and would end the stream if no one were left.
  failing->gate = [](const model::Event&) -> Status { return Fail("relay gone"); };
  auto bad = std::make_shared<Subscriber>("bad", "dev", "s", failing->Publisher(), 80, 24);
  std::shared_ptr<Subscriber> none;
  ASSERT_EQ(stream_->AddSubscriber(bad, "", &none), StreamSession::AddOutcome::kAdded);
  bad->Start(stream_);
  // This second viewer must be there before any output; otherwise the failing one would be the
  // last and the stream would end with it.
  auto good = Subscribe("good");
  Feed({"%output %1 a"});
  // The thread removes the subscriber before closing it, so once closed() is true the count below
  // has already gone down.
  ASSERT_TRUE(tmux::testing::Eventually([&] { return bad->closed(); }));
  Feed({"%output %1 b"});
  ASSERT_TRUE(good->WaitFor([](auto& e) { return e.size() == 2; }));
  EXPECT_EQ(stream_->SubscriberCount(), 1u);
  EXPECT_FALSE(stream_->closed());
  // The gate runs before recording, so a refused event leaves no trace.
  EXPECT_TRUE(failing->Events().empty());
}

// ---------------------------------------------------------------------------
// The real reader over a child's output: a stand-in for tmux that prints
// scripted control text.

class FakeTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  // A stand-in executable that prints `text` (printf format) and then waits
  // for its input to end.
  std::string Script(const std::string& body) {
    // The counter gives every script of a test its own file.
    std::string path = dir_.Join("fake-tmux-" + std::to_string(++n_));
    // The pause lets the test register its subscriber before anything comes.
    tmux::testing::WriteExecutable(path,
                                   "#!/bin/sh\nsleep 0.3\n" + body + "\ncat >/dev/null\n");
    return path;
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(FakeTmuxTest, GarbageAndOverlongLinesEndOnlyTheStream) {
  // The bodies pass through C++ escapes and then the shell's printf, where %% prints one percent
  // sign. So \\\\134 below reaches the stream as \134, and bad\\\\9 as bad\9, whose backslash is
  // at byte 3. The last case closes the script's output without a final newline while the script
  // lives on, so the stream ends by end of file and not by the child's exit.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"overlong line",
       "printf '%%begin 1 1 0\\n%%end 1 1 0\\n%%session-changed $0 tr_fake\\n'\n"
       "head -c 1100000 /dev/zero | tr '\\0' a\nprintf '\\n'",
       "tmux control mode ended: tmux control line exceeds size limit"},
      {"garbage then bad output",
       "printf '%%session-changed $0 tr_fake\\n\\001\\377garbage\\r\\n%%%%%%\\n\\n   \\n%%begin x y\\n"
       "%%end\\n%%output %%1 ok\\\\134\\n%%output %%1 bad\\\\9\\n'",
       "unsupported tmux escape at byte 3"},
      {"output up to the end",
       "printf '%%session-changed $0 tr_fake\\n%%output %%1 last'; exec 1>&-",
       "tmux control mode ended: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the manager exists, to show later that the ended stream left no thread or
    // descriptor behind.
    int threads = testing::ThreadCount();
    int fds = testing::FdCount();
    std::string errors;
    std::mutex log_mu;
    SetLogSink([&](std::string_view line) {
      std::lock_guard lock(log_mu);
      if (line.find("stream.end") != std::string_view::npos) errors += std::string(line) + "\n";
    });
    {
      // The inner scope destroys the manager, the stream reference and the subscriber reference
      // before the counts are compared.
      Manager manager(Script(c.body), dir_.Join("unused.sock"));
      auto stream = manager.EnsureStream(Context::Background(), "tr_fake");
      ASSERT_TRUE(stream.has_value()) << stream.error().text();
      auto rec = std::make_shared<EventRecorder>();
      auto sub = std::make_shared<Subscriber>("s", "d", "x", rec->Publisher(), 80, 24);
      std::shared_ptr<Subscriber> none;
      // On a slow machine the stream may have ended before this call, so a refusal is accepted and
      // the checks below allow for it.
      bool added =
          (*stream)->AddSubscriber(sub, "", &none) == StreamSession::AddOutcome::kAdded;
      if (added) sub->Start(*stream);
      (*stream)->WaitEnded();
      EXPECT_TRUE((*stream)->closed());
      EXPECT_TRUE(!added || sub->closed());
      // An ended stream is no longer found by its name.
      EXPECT_EQ(manager.FindStream("tr_fake"), nullptr);
    }
    SetLogSink({});
    EXPECT_NE(errors.find("err=" + c.error), std::string::npos) << errors;
    // Threads end a little later on their own, so the count is polled, and a lower one is fine
    // too.
    EXPECT_TRUE(tmux::testing::Eventually([&] { return testing::ThreadCount() <= threads; }));
    // The last reference to the stream (and its pipes) may go with the
    // subscriber's delivery thread a moment later.
    EXPECT_TRUE(tmux::testing::Eventually([&] { return testing::FdCount() <= fds; }));
  }
}

// The text after the prefix depends on the system's error, so just the prefix is compared. A
// failed start must not leave an entry under the session's name.
TEST_F(FakeTmuxTest, SpawnFailureIsReported) {
  Manager manager(dir_.Join("no-such-tmux"), dir_.Join("s.sock"));
  auto stream = manager.EnsureStream(Context::Background(), "tr_fake");
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(StartsWith(stream.error().text(), "start tmux control mode: "))
      << stream.error().text();
  EXPECT_EQ(manager.FindStream("tr_fake"), nullptr);
}

}  // namespace
}  // namespace tiderun::stream
