// The relay connection on loopback: frame write and read throughput of the
// WebSocket client against a bare socket moving the same bytes in the same
// run, and the latency of publishing one event through the supervisor until
// the relay has it.
//
// Usage: relay_bench [rounds]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "bench/measure.h"
#include "host/remote/supervisor.h"
#include "host/remote/test_server.h"
#include "host/remote/websocket.h"

namespace tiderun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using remote::testing::ScriptedServer;
using remote::testing::ServerConn;

int DialRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would kill the process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Succeeds only with exactly `n` bytes; a peer that closes early makes recv return 0, which counts
// as failure.
bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

double MBps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Client writes `count` messages of `size` bytes; the server drains them.
double WriteWebSocket(size_t size, size_t count) {
  // Size of a masked client frame header: 2 bytes, a 4-byte mask, and 0, 2 or 8 bytes of extended
  // length. 1024 gives 8; 65536 is one past the 16-bit limit and gives 14.
  size_t header = size <= 125 ? 6 : size <= 65535 ? 8 : 14;
  ScriptedServer server([&](ServerConn& c) {
    // The server must expect the framed size, not just the payload: (8 + 1024) * 40000 + 8 =
    // 41,280,008 bytes. The last 8 match a masked close frame with a two-byte status code.
    if (c.ReadRequest() && c.Accept()) c.Drain((header + size) * count + 8);
  });
  auto conn = remote::Conn::Dial(Context::Background().WithTimeout(5s), server.url());
  if (!conn) std::exit(1);
  std::string payload(size, 'x');
  // Starts after the handshake, so only the messages, the close and the server's draining are
  // timed.
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (!(*conn)->WriteText(Context::Background(), payload)) std::exit(1);
  }
  (void)(*conn)->Close();
  server.Stop();  // waits until the server has drained everything
  // Counts payload bytes only, so the frame headers show up as a cost of the WebSocket side.
  return MBps(size * count, Clock::now() - start);
}

double WriteBare(size_t size, size_t count) {
  ScriptedServer server([&](ServerConn& c) { c.Drain(size * count); });
  int fd = DialRaw(server.port());
  std::string payload(size, 'x');
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (!SendAll(fd, payload.data(), size)) std::exit(1);
  }
  // Stopping before reading the clock includes the server's draining, as in WriteWebSocket;
  // otherwise data still in socket buffers would count as delivered.
  server.Stop();
  auto d = Clock::now() - start;
  close(fd);
  return MBps(size * count, d);
}

// The server sends `count` frames of `size` bytes; the client reads them.
double ReadWebSocket(size_t size, size_t count) {
  // All frames are encoded before the server starts, which keeps encoding out of the read figure.
  // The encoder has no socket (-1); it serves only to build one frame, which is then repeated.
  std::string frames;
  {
    ServerConn encoder(-1, nullptr);
    std::string one = encoder.EncodeFrame(1, std::string(size, 'y'), true, false, 0);
    frames.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) frames += one;
  }
  ScriptedServer server([&](ServerConn& c) {
    if (c.ReadRequest() && c.Accept()) c.SendRaw(frames);
    // Keeps the server's side open until the client has finished reading and closes, for up to 30
    // seconds.
    c.WaitClosed(30s);
  });
  auto conn = remote::Conn::Dial(Context::Background().WithTimeout(5s), server.url());
  if (!conn) std::exit(1);
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    auto m = (*conn)->ReadMessage(Context::Background());
    // A message of the wrong size ends the run, since the throughput is computed from `size *
    // count` and not from what arrived.
    if (!m || m->data.size() != size) std::exit(1);
  }
  auto d = Clock::now() - start;
  (void)(*conn)->Close();
  return MBps(size * count, d);
}

// The unframed counterpart of ReadWebSocket: the same payload volume, read in pieces of `size`
// bytes into one reused buffer.
double ReadBare(size_t size, size_t count) {
  std::string bytes(size * count, 'y');
  ScriptedServer server([&](ServerConn& c) {
    c.SendRaw(bytes);
    c.WaitClosed(30s);
  });
  int fd = DialRaw(server.port());
  std::string buf(size, '\0');
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (!RecvAll(fd, buf.data(), size)) std::exit(1);
  }
  auto d = Clock::now() - start;
  close(fd);
  return MBps(size * count, d);
}

// Takes a copy because it sorts. With an even count it picks the upper middle value: four rounds
// give index 2. The vector must not be empty, so at least one round is needed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Throughput(int rounds) {
  struct Size {
    size_t size, count;
  } sizes[] = {{1024, 40000}, {65536, 1000}};
  for (auto [size, count] : sizes) {
    std::vector<double> ww, wb, rw, rb;
    // The four measurements run back to back in each round, so a change in machine load touches
    // both sides of a ratio.
    for (int r = 0; r < rounds; ++r) {
      ww.push_back(WriteWebSocket(size, count));
      wb.push_back(WriteBare(size, count));
      rw.push_back(ReadWebSocket(size, count));
      rb.push_back(ReadBare(size, count));
    }
    auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    double w = Median(ww), b = Median(wb), r = Median(rw), rbare = Median(rb);
    // Medians, then the best round: on a loaded two-core machine single
    // rounds swing by a factor of two with where the threads land.
    std::printf("%6zu B messages: write %7.1f MB/s vs bare %7.1f MB/s (ratio %.2f, best %.2f); "
                "read %7.1f MB/s vs bare %7.1f MB/s (ratio %.2f, best %.2f)\n",
                size, w, b, w / b, best(ww) / best(wb), r, rbare, r / rbare,
                best(rw) / best(rb));
  }
}

// Sends one event at a time and waits for its arrival before the next, so the figure is latency
// without queueing behind earlier events.
void PublishLatency(int samples) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Clock::time_point> received;
  ScriptedServer relay([&](ServerConn& c) {
    // The relay takes the client's first text message and answers with relay.ready before it
    // starts stamping frames, so that first message is not mistaken for a sample.
    if (!c.ReadRequest() || !c.Accept() || !c.ReadText()) return;
    c.SendFrame(1, R"({"schemaVersion":1,"type":"relay.ready"})");
    while (auto f = c.ReadFrame(10s)) {
      // Only text frames (opcode 1) count; a control frame stamped here would be paired with the
      // wrong event.
      if (f->opcode != 1) continue;
      std::lock_guard lock(mu);
      received.push_back(Clock::now());
      cv.notify_all();
    }
  });
  // The one-hour heartbeat keeps periodic traffic out of the samples.
  auto sup = std::make_shared<remote::Supervisor>(remote::SupervisorOptions{
      .host_id = "bench-host",
      .version = "0.1.13",
      .config = {.URL = relay.url(), .PublicURL = relay.url(),
                 .Token = "bench-token-0123456789abcdef"},
      .enabled = true,
      .heartbeat = 3600s,
  });
  Context ctx = Context::Background().WithCancel();
  std::thread run([&] { sup->Run(ctx); });
  while (!sup->Status().Connected) std::this_thread::sleep_for(1ms);
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    proto::Event e{.type = "terminal.output", .session_id = "s", .subscription_id = "sub",
                  .sequence = static_cast<uint64_t>(i + 1), .data = std::string(200, 'o')};
    auto start = Clock::now();
    if (!sup->Publish(e)) std::exit(1);
    std::unique_lock lock(mu);
    // The predicate covers an event that arrives before this thread starts to wait: its stamp is
    // already in the queue, so no wake-up is lost.
    cv.wait(lock, [&] { return !received.empty(); });
    // Uses the stamp taken on the relay's thread, which leaves out the time this thread needs to
    // wake. Both ends read the same steady clock in one process, so the difference is meaningful.
    us.push_back(std::chrono::duration<double, std::micro>(received.front() - start).count());
    received.pop_front();
  }
  auto f = bench::Summarise(us);
  std::printf("publish (200-byte terminal event) until the relay has it: p50 %.1f us, p99 %.1f us "
              "(%d samples)\n",
              f.median_us, f.p99_us, samples);
  // Cancelling comes first: Run works until its context ends, and the join would otherwise block.
  // The thread refers to locals of this function, so it must be joined before they go.
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace tiderun

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // With "write64" as second argument, only the 64 KiB write comparison runs, printing one line
  // per round instead of medians.
  if (argc > 2 && std::string(argv[2]) == "write64") {
    for (int i = 0; i < rounds; ++i) {
      std::printf("ws %.1f bare %.1f\n", tiderun::WriteWebSocket(65536, 1000),
                  tiderun::WriteBare(65536, 1000));
    }
    return 0;
  }
  tiderun::Throughput(rounds);
  tiderun::PublishLatency(5000);
}
