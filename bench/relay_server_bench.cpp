// Relay benchmarks, each against a baseline measured in the same run:
//   1. host -> device event throughput through the relay versus the same
//      client sending straight to a WebSocket server (1 KiB and 64 KiB);
//   2. request/response round trip through the relay versus a direct echo;
//   3. resident memory of the relay with 1,000 idle device connections;
//   4. one host broadcasting to 100 devices: throughput per device.
// The relay is the real binary on a loopback port with a fresh data directory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/measure.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "device/transport.h"
#include "relay/store.h"
#include "relay/tokens.h"

using namespace tiderun;
using namespace tiderun::relay;
using namespace tiderun::device;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHostId = "bench-host";

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "relay_server_bench: %s\n", text.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A direct WebSocket server: mode "sink" counts messages, "echo" answers each.
class DirectServer {
 public:
  explicit DirectServer(bool echo) : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, echo] {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64 << 20);
      ws.accept();
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws.read(buffer, ec);
        if (ec) break;
        if (echo) {
          ws.text(true);
          ws.write(buffer.data(), ec);
          if (ec) break;
        }
        buffer.clear();
        received++;
      }
    });
  }
  ~DirectServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<long> received{0};

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Relay {
  TempDir dir;
  Child child;
  uint16_t port = 0;
  std::string host_token;
  std::vector<DeviceCredentials> devices;
};

// Registers a host and `n` approved devices straight in the store, then
// starts the relay binary on that data directory.
void StartRelay(Relay& relay, int devices) {
  std::string data = relay.dir.Join("data");
  if (auto s = SecureMkdirAll(data); !s) Die("data dir: " + s.error().text());
  {
    auto store = Must(Store::Open(JoinPath(data, "relay.db")), "open store");
    relay.host_token = Must(store->AddHost("bench", 1), "add host");
    auto host = Must(store->AuthenticateHost(relay.host_token), "auth host");
    Must(store->BindHost(*host, kHostId), "bind host");
    auto key = Base64Encode(std::string(32, 'k'));
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    for (int i = 0; i < devices; ++i) {
      auto offer = Must(store->CreateOffer(kHostId, 5min, now), "offer");
      auto claim = Must(store->Claim({offer.offer_id, offer.claim_secret, "", "d" + std::to_string(i), key, ""}, now),
                        "claim");
      auto device = Must(store->Decide(kHostId, offer.offer_id, claim.claim_id, true, {"viewer"}, now), "decide");
      relay.devices.push_back({"", kHostId, device->device_id, claim.device_token, {"viewer"}, ""});
    }
  }
  relay.child = Must(Spawn(Command{.path = TIDERUN_RELAY_BINARY,
                                   .args = {"serve", "--listen", "127.0.0.1:0", "--data-dir", data},
                                   .stderr_mode = Stdio::kNull}),
                     "start relay");
  std::string out;
  char buf[128];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(relay.child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) Die("relay did not start");
    out.append(buf, static_cast<size_t>(n));
  }
  relay.port = static_cast<uint16_t>(std::stoi(out.substr(18)));
  for (auto& d : relay.devices) d.relay = Sprintf("ws://127.0.0.1:%u/v1/host", relay.port);
}

std::unique_ptr<WsClient> ConnectHost(const Relay& relay) {
  auto endpoint = Must(ParseRelayUrl(Sprintf("ws://127.0.0.1:%u/v1/host", relay.port)), "url");
  auto ws = Must(WsClient::Connect(endpoint, "/v1/host", {{"Authorization", "Bearer " + relay.host_token}}), "host");
  Json hello{{"schemaVersion", 1}, {"type", "host.hello"}, {"requestId", "host-hello"}, {"hostId", kHostId}};
  if (!ws->Send(DumpJson(hello))) Die("hello");
  auto ready = Must(ws->Receive(5s), "ready");
  if (ready.find("relay.ready") == std::string::npos) Die("host refused: " + ready);
  return ws;
}

std::string EventText(size_t size) {
  Json event{{"schemaVersion", 1}, {"type", "terminal.output"}, {"eventId", "0123456789abcdef01234567"},
             {"hostId", kHostId}, {"deviceId", ""}, {"sessionId", "s"}, {"sequence", 1},
             {"data", std::string(size, 'A')}, {"createdAtMs", 1}};
  return DumpJson(event);
}

// Sends `count` messages from `sender` while `receive` counts them into
// `received` on its own thread; MB/s of message bytes. The sender keeps at
// most a window of messages ahead of the receiver: a direct connection holds a
// sender back by TCP alone, but the relay reads its host at once and closes a
// device whose queue overflows, so an unbounded flood into a slower reader
// would measure that rule rather than the relay's throughput.
double Throughput(WsClient& sender, const std::string& text, int count, const std::atomic<long>& received,
                  const std::function<void()>& receive) {
  const long window = static_cast<long>(std::max<size_t>(16, std::min<size_t>(512, (4u << 20) / text.size())));
  auto start = Clock::now();
  std::thread reader(receive);
  for (int i = 0; i < count; ++i) {
    while (i - received.load() >= window) std::this_thread::sleep_for(20us);
    if (!sender.Send(text)) Die("send");
  }
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(text.size()) * count / seconds / 1e6;
}

void BenchThroughput(Relay& relay) {
  auto host = ConnectHost(relay);
  auto device = Must(DeviceConnection::Open(relay.devices[0]), "device");
  for (size_t size : {size_t(1024), size_t(64 * 1024)}) {
    std::string text = EventText(size);
    int count = size <= 1024 ? 20000 : 1500;
    double direct_best = 0, relay_best = 0;
    for (int round = 0; round < 3; ++round) {
      {
        DirectServer sink(false);
        auto endpoint = Must(ParseRelayUrl(Sprintf("ws://127.0.0.1:%u/", sink.port())), "url");
        auto client = Must(WsClient::Connect(endpoint, "/", {}), "direct");
        double mbs = Throughput(*client, text, count, sink.received, [&] {
          while (sink.received < count) std::this_thread::sleep_for(100us);
        });
        direct_best = std::max(direct_best, mbs);
        client->Close();
      }
      std::atomic<long> received{0};
      double mbs = Throughput(*host, text, count, received, [&] {
        while (received < count) {
          if (auto m = device->socket().Receive(10s); !m) Die("device receive: " + m.error().text());
          ++received;
        }
      });
      relay_best = std::max(relay_best, mbs);
    }
    std::printf("event throughput %6zu B: direct %8.1f MB/s  relay %8.1f MB/s  ratio %.2f (goal >= 0.70)\n", size,
                direct_best, relay_best, relay_best / direct_best);
  }
  device->socket().Close();
  host->Close();
}

void BenchLatency(Relay& relay) {
  auto host = ConnectHost(relay);
  auto device = Must(DeviceConnection::Open(relay.devices[0]), "device");
  std::atomic<bool> stop{false};
  // The host answers every request at once.
  std::thread responder([&] {
    while (!stop) {
      auto text = host->Receive(100ms);
      if (!text) continue;
      auto request = ParseJson(*text);
      if (!request) continue;
      Json response{{"schemaVersion", 1},
                    {"type", (*request)["type"].get<std::string>() + ".result"},
                    {"requestId", (*request)["requestId"]},
                    {"result", Json::object()}};
      if (!host->Send(DumpJson(response))) Die("respond");
    }
  });
  DirectServer echo(true);
  auto endpoint = Must(ParseRelayUrl(Sprintf("ws://127.0.0.1:%u/", echo.port())), "url");
  auto direct = Must(WsClient::Connect(endpoint, "/", {}), "direct");
  std::string request = DumpJson(Json{{"schemaVersion", 1}, {"type", "sessions.list"}, {"requestId", "r"}});
  auto figures = bench::MeasureInterleaved(
      5000, {[&](int) { return direct->Send(request) && direct->Receive(5s).has_value(); },
             [&](int) { return device->Call("sessions.list", Json(), 5s).has_value(); }});
  stop = true;
  responder.join();
  std::printf("round trip: direct p50 %.0f us p99 %.0f us; relay p50 %.0f us p99 %.0f us; "
              "added p50 %.0f us p99 %.0f us (goal p99 added < 500 us)\n",
              figures[0].median_us, figures[0].p99_us, figures[1].median_us, figures[1].p99_us,
              figures[1].median_us - figures[0].median_us, figures[1].p99_us - figures[0].p99_us);
  direct->Close();
  device->socket().Close();
  host->Close();
}

void BenchIdle(Relay& relay, int n) {
  long before = RssKiB(relay.child.pid());
  std::vector<std::unique_ptr<DeviceConnection>> devices;
  for (int i = 0; i < n; ++i) devices.push_back(Must(DeviceConnection::Open(relay.devices[static_cast<size_t>(i)]), "idle device"));
  std::this_thread::sleep_for(500ms);
  long after = RssKiB(relay.child.pid());
  std::printf("idle devices: %d connections; relay resident %.1f MiB before, %.1f MiB with them "
              "(%.1f KiB each; goal < 64 MiB)\n",
              n, before / 1024.0, after / 1024.0, static_cast<double>(after - before) / n);
  for (auto& d : devices) d->socket().Abort();
}

void BenchFanOut(Relay& relay, int n) {
  auto host = ConnectHost(relay);
  std::vector<std::unique_ptr<DeviceConnection>> devices;
  for (int i = 0; i < n; ++i) devices.push_back(Must(DeviceConnection::Open(relay.devices[static_cast<size_t>(i)]), "device"));
  std::this_thread::sleep_for(200ms);
  std::string text = EventText(1024);
  const int count = 1000;
  std::atomic<int> done{0};
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (auto& d : devices) {
    readers.emplace_back([&, dev = d.get()] {
      for (int got = 0; got < count;) {
        auto m = dev->socket().Receive(30s);
        if (!m) Die("fan-out receive: " + m.error().text());
        if (m->find("terminal.output") != std::string::npos) ++got;
      }
      done++;
    });
  }
  for (int i = 0; i < count; ++i) {
    if (!host->Send(text)) Die("send");
  }
  for (auto& t : readers) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double per_device = static_cast<double>(text.size()) * count / seconds / 1e6;
  std::printf("fan-out: 1 host -> %d devices, %d x %zu B events: %.2f s, %.2f MB/s and %.0f events/s per device "
              "(%.1f MB/s total)\n",
              n, count, text.size(), seconds, per_device, count / seconds, per_device * n);
  for (auto& d : devices) d->socket().Abort();
  host->Close();
}

}  // namespace

int main() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);

  Relay relay;
  StartRelay(relay, 1000);
  BenchThroughput(relay);
  BenchLatency(relay);
  BenchIdle(relay, 1000);
  BenchFanOut(relay, 100);
  relay.child.Signal(SIGTERM);
  relay.child.Wait();
  return 0;
}
