// The WebSocket client against scripted servers on 127.0.0.1: a well-behaved
// one, hostile ones (refusals, wrong keys, forbidden frames, oversize data,
// cuts) and a TLS endpoint whose certificate a test-made CA signs.
#include "host/remote/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "host/remote/test_server.h"
#include "testing/env.h"

namespace tiderun::remote {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::ServerConn;

// The deadline starts when Within is called, so a test passes a fresh one to each Dial,
// ReadMessage and WriteText; time spent in the handshake doesn't shorten a later read.
Context Within(std::chrono::milliseconds d) { return Context::Background().WithTimeout(d); }

// A server that accepts the upgrade and then runs `then`.
ScriptedServer::Script Upgraded(std::function<void(ServerConn&)> then) {
  // `then` is captured by value because the returned script runs after Upgraded has returned.
  return [then](ServerConn& c) {
    // A failed request or upgrade ends the script here, so `then` can count on an open WebSocket
    // connection.
    if (!c.ReadRequest() || !c.Accept()) return;
    then(c);
  };
}

TEST(WebSocketDial, SchemeAndDefaultPorts) {
  auto http = Conn::Dial(Within(1s), "http://127.0.0.1:1/");
  ASSERT_FALSE(http);
  // The text names the scheme, not a refused connect to port 1, so the scheme is judged first.
  EXPECT_EQ(http.error().text(), "unsupported websocket scheme \"http\"");

  // Without a port, ws dials 80 and wss 443 (nothing listens there in the
  // test environment; skip when something does).
  for (auto [url, port] : {std::pair{"ws://127.0.0.1/x", 80}, std::pair{"wss://127.0.0.1", 443}}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A plain connect probes the port. If something answers, the refusal expected below can't
    // happen, and this port alone is passed over.
    bool listening = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (listening) continue;
    auto r = Conn::Dial(Within(2s), url);
    ASSERT_FALSE(r);
    // The URL carries no port, so the default shows up in the refusal text: 80 for ws and 443 for
    // wss.
    EXPECT_EQ(r.error().text(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  }
}

TEST(WebSocketDial, RequestAndEarlyBytes) {
  // The script fills these through references while the test is dialing and reading. They are
  // declared before the server, so they outlive it, and they are compared after WaitScripts and
  // Stop, when the script no longer writes.
  std::string request_line, host, upgrade, connection, version, key, auth;
  ScriptedServer server([&](ServerConn& c) {
    if (!c.ReadRequest()) return;
    request_line = c.request_line();
    host = c.Header("host");
    upgrade = c.Header("upgrade");
    connection = c.Header("connection");
    version = c.Header("sec-websocket-version");
    key = c.Header("sec-websocket-key");
    auth = c.Header("authorization");
    // A frame right behind the handshake, in the same write.
    c.Accept(c.EncodeFrame(1, "early", true, false, 0));
    c.WaitClosed();
  });
  ASSERT_TRUE(server.ok());
  auto conn = Conn::Dial(Within(5s), server.url("/v1/host?a=b#frag"),
                         {{"Authorization", {"Bearer abc"}}});
  ASSERT_TRUE(conn) << conn.error().text();
  // The client may receive this frame in the same read as the response head. Bytes past the head
  // have to be kept for the first ReadMessage, or this call would wait until its deadline.
  auto m = (*conn)->ReadMessage(Within(5s));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "early");
  EXPECT_EQ(m->opcode, kOpText);
  (void)(*conn)->Close();
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  // The query belongs to the request target, but the fragment "#frag" stays with the client and
  // must not be sent.
  EXPECT_EQ(request_line, "GET /v1/host?a=b HTTP/1.1");
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(upgrade, "websocket");
  EXPECT_EQ(connection, "Upgrade");
  EXPECT_EQ(version, "13");
  // The key is 16 bytes in base64: five full groups of three bytes and one padded group make 6 * 4
  // = 24 characters.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(auth, "Bearer abc");
}

TEST(WebSocketDial, RefusedHandshakes) {
  // Each script starts once the request has been read, and the connection ends when it returns;
  // "cut" does nothing else, so the client sees EOF. "endless head" sends 70000 bytes without the
  // closing blank line and expects a handshake error instead of EOF, so the client has to give up
  // on the size of the head.
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> script;
    const char* error;
  } cases[] = {
      {"401", [](ServerConn& c) { c.SendRaw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\nnope!"); },
       "invalid websocket handshake"},
      {"wrong accept",
       [](ServerConn& c) {
         // A well-formed accept value that wasn't computed from this connection's key, so checking
         // that the header is present isn't enough.
         c.SendRaw("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
                   "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "invalid websocket handshake"},
      {"no accept", [](ServerConn& c) { c.SendRaw("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
       "invalid websocket handshake"},
      {"200 with accept",
       [](ServerConn& c) {
         // The accept value is right for the key here, which leaves the status as the one thing to
         // refuse.
         c.SendRaw("HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + c.AcceptKey() + "\r\n\r\n");
       },
       "invalid websocket handshake"},
      {"garbage", [](ServerConn& c) { c.SendRaw("SSH-2.0-OpenSSH\r\n\r\n"); },
       "invalid websocket handshake"},
      {"endless head", [](ServerConn& c) { c.SendRaw("HTTP/1.1 101 OK\r\n" + std::string(70000, 'x')); },
       "invalid websocket handshake"},
      {"cut", [](ServerConn&) {}, "EOF"},
      {"stall", [](ServerConn& c) { c.WaitClosed(5s); }, "i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](ServerConn& conn) {
      if (!conn.ReadRequest()) return;
      c.script(conn);
    });
    // The short deadline is what ends "stall", whose server stays silent for up to 5 s. The other
    // cases fail through what the server sends or through the cut.
    auto r = Conn::Dial(Within(500ms), server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(WebSocketRead, HostileFrames) {
  // After the payload, SendFrame takes the fin flag, the mask flag and the reserved bits. The case
  // with both a reserved bit and a mask fixes the order of the checks: the extension error wins
  // over the masking error.
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> script;
    const char* error;
  } cases[] = {
      {"masked", [](ServerConn& c) { c.SendFrame(1, "hi", true, true); }, "invalid websocket masking"},
      {"reserved bit", [](ServerConn& c) { c.SendFrame(1, "hi", true, false, 4); },
       "websocket extensions are not supported"},
      {"reserved bit on masked frame", [](ServerConn& c) { c.SendFrame(1, "hi", true, true, 1); },
       "websocket extensions are not supported"},
      {"oversize frame",
       [](ServerConn& c) {
         // 0x81 is a final text frame and 0x7f announces a 64-bit length, here 0x400001 = 4194305,
         // one byte over 4 MiB. No payload follows, so the client must refuse on the header alone;
         // waiting for the data would give EOF. The explicit size 10 keeps the zero bytes in the
         // string.
         c.SendRaw(std::string("\x81\x7f\x00\x00\x00\x00\x00\x40\x00\x01", 10));
       },
       "websocket frame exceeds size limit"},
      {"huge length",
       [](ServerConn& c) { c.SendRaw(std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10)); },
       "websocket frame exceeds size limit"},
      {"ping of 126", [](ServerConn& c) { c.SendFrame(9, std::string(126, 'p')); },
       "invalid websocket control frame"},
      {"fragmented ping", [](ServerConn& c) { c.SendFrame(9, "p", false); },
       "invalid websocket control frame"},
      {"fragmented close", [](ServerConn& c) { c.SendFrame(8, "", false); },
       "invalid websocket control frame"},
      {"opcode 3", [](ServerConn& c) { c.SendFrame(3, "x"); }, "unsupported websocket opcode 3"},
      {"opcode 11", [](ServerConn& c) { c.SendFrame(11, "x"); }, "unsupported websocket opcode 11"},
      {"stray continuation", [](ServerConn& c) { c.SendFrame(0, "x"); },
       "unexpected websocket continuation"},
      {"nested",
       [](ServerConn& c) {
         // The text message is still open when a frame with a data opcode arrives. A continuation,
         // opcode 0, would be needed here.
         c.SendFrame(1, "a", false);
         c.SendFrame(2, "b");
       },
       "nested fragmented websocket message"},
      {"oversize message",
       [](ServerConn& c) {
         // Each fragment is well below the limit, but 2097152 + 2097153 = 4194305 is one byte over
         // 4 MiB. The limit therefore has to cover the joined message and not just single frames.
         c.SendFrame(2, std::string(2097152, 'a'), false);
         c.SendFrame(0, std::string(2097153, 'b'), true);
       },
       "websocket message exceeds size limit"},
      {"cut mid-frame", [](ServerConn& c) { c.SendRaw(std::string("\x81\x05hel", 5)); }, "EOF"},
      {"cut mid-header", [](ServerConn& c) { c.SendRaw(std::string("\x81\x7e\x01", 3)); }, "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Upgraded(c.script));
    auto conn = Conn::Dial(Within(5s), server.url());
    // The upgrade must succeed in each case, so that the error compared below comes from the read.
    ASSERT_TRUE(conn) << conn.error().text();
    auto m = (*conn)->ReadMessage(Within(5s));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
  }
}

TEST(WebSocketRead, StallsUntilTheDeadline) {
  ScriptedServer server(Upgraded([](ServerConn& c) { c.WaitClosed(5s); }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  // The server keeps the connection open for 5 s without sending, so the 200 ms of this read run
  // out first. The longer deadline given to Dial has no say here.
  auto m = (*conn)->ReadMessage(Within(200ms));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "i/o timeout");
}

TEST(WebSocketRead, MessagesAtTheLimit) {
  // A message of exactly kMaxPayload bytes must pass, both in one frame and in pieces.
  const std::string full(kMaxPayload, 'z');
  ScriptedServer server(Upgraded([&](ServerConn& c) {
    c.SendFrame(2, full);
    // The same payload again as bytes 0 to 999999, 1000000 to 3999999 and the rest from 4000000.
    // The pong in between must neither end the message nor add to its size, and the size of the
    // first message must not count against this one.
    c.SendFrame(1, full.substr(0, 1000000), false);
    c.SendFrame(10, "ignored pong");
    c.SendFrame(0, full.substr(1000000, 3000000), false);
    c.SendFrame(0, full.substr(4000000), true);
    c.WaitClosed();
  }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  auto one = (*conn)->ReadMessage(Within(10s));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->opcode, kOpBinary);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of several megabytes.
  EXPECT_TRUE(one->data == full);
  auto fragmented = (*conn)->ReadMessage(Within(10s));
  ASSERT_TRUE(fragmented) << fragmented.error().text();
  EXPECT_EQ(fragmented->opcode, kOpText);
  EXPECT_TRUE(fragmented->data == full);
}

TEST(WebSocketRead, PingBetweenFragmentsIsAnswered) {
  std::optional<ServerConn::Frame> pong;
  ScriptedServer server(Upgraded([&](ServerConn& c) {
    c.SendFrame(1, "hel", false);
    c.SendFrame(9, "are you there");
    c.SendFrame(0, "lo", true);
    // Read after the last fragment is out. The test makes no call of its own to answer the ping,
    // so the pong has to come from the client while it puts "hello" together.
    pong = c.ReadFrame();
    c.WaitClosed();
  }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  auto m = (*conn)->ReadMessage(Within(5s));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "hello");
  (void)(*conn)->Close();
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  // Frames from a client are masked, control frames included; a pong must also be unfragmented and
  // carry the ping's payload back.
  EXPECT_TRUE(pong->masked);
  EXPECT_TRUE(pong->fin);
  EXPECT_EQ(pong->payload, "are you there");
}

TEST(WebSocketRead, CloseFrameIsEchoed) {
  std::optional<ServerConn::Frame> echo;
  bool closed = false;
  ScriptedServer server(Upgraded([&](ServerConn& c) {
    // 0x03e9 is close code 1001 in network byte order; two code bytes and the ten characters of
    // the reason make 12.
    c.SendFrame(8, std::string("\x03\xe9going away", 12));
    echo = c.ReadFrame();
    closed = c.WaitClosed();
  }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  auto m = (*conn)->ReadMessage(Within(5s));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "websocket closed");
  // The test hasn't called Close yet, so the echo and the end of the connection that the script
  // records are the client's own reaction to the close frame.
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, kOpClose);
  EXPECT_EQ(echo->payload, std::string("\x03\xe9going away", 12));
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*conn)->Close());  // already closed: nothing more to do
}

TEST(WebSocketWrite, FramingLengthsAndMasking) {
  std::vector<ServerConn::Frame> frames;
  std::optional<ServerConn::Frame> close_frame;
  ScriptedServer server(Upgraded([&](ServerConn& c) {
    // Four text frames, one for each size written below; the frame after them must be the close
    // frame.
    for (int i = 0; i < 4; ++i) {
      if (auto f = c.ReadFrame()) frames.push_back(*f);
    }
    close_frame = c.ReadFrame();
    c.WaitClosed();
  }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  // The sizes sit at the borders of the length encoding: 0 and 125 fit the 7-bit field, 126 is the
  // first to need the 16-bit form and 65536 the first to need the 64-bit form.
  const size_t sizes[] = {0, 125, 126, 65536};
  for (size_t n : sizes) {
    std::string payload(n, 'q');
    ASSERT_TRUE((*conn)->WriteText(Within(5s), payload));
    EXPECT_EQ(payload, std::string(n, 'q'));  // the caller's bytes stay unmasked
  }
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  ASSERT_EQ(frames.size(), 4u);
  // The expected 7-bit field for each size: the length itself up to 125, then 126 as the mark for
  // a 16-bit length and 127 for a 64-bit one.
  const int codes[] = {0, 125, 126, 127};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, kOpText);
    EXPECT_EQ(frames[i].length_code, codes[i]);
    EXPECT_EQ(frames[i].payload, std::string(sizes[i], 'q'));
  }
  ASSERT_TRUE(close_frame);
  EXPECT_EQ(close_frame->opcode, kOpClose);
  // 0x03e8 is close code 1000, a normal closure, sent without a reason text.
  EXPECT_EQ(close_frame->payload, std::string("\x03\xe8", 2));
}

TEST(WebSocketWrite, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::string> got;
  ScriptedServer server(Upgraded([&](ServerConn& c) {
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto f = c.ReadFrame();
      // A broken frame or an early end leaves fewer than 4 * 50 = 200 payloads, which the size
      // check below reports. That also covers the write results the threads discard.
      if (!f) return;
      got.push_back(f->payload);
    }
  }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each writer has
    // its own length and letter: writer 2 sends 10002 times 'c'.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)(*conn)->WriteText(Within(5s), std::string(10000 + t, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& p : got) {
    // Guards the subtraction below, which is unsigned and would wrap for a shorter payload.
    ASSERT_GE(p.size(), 10000u);
    // The length tells which writer sent the payload, 10002 meaning writer 2, and then each byte
    // must be that writer's letter. Bytes mixed in from another writer would break the match.
    int t = static_cast<int>(p.size() - 10000);
    EXPECT_EQ(p, std::string(10000 + t, static_cast<char>('a' + t)));
  }
}

TEST(WebSocketRead, CloseEndsABlockedRead) {
  ScriptedServer server(Upgraded([](ServerConn& c) { c.WaitClosed(10s); }));
  auto conn = Conn::Dial(Within(5s), server.url());
  ASSERT_TRUE(conn);
  std::optional<Result<Message>> read;
  // The read has no deadline, so it ends through Close or, if Close failed to wake it, when the
  // server lets go after 10 s.
  std::thread reader([&] { read = (*conn)->ReadMessage(Context::Background()); });
  // Gives the reader time to block inside ReadMessage before Close is called.
  std::this_thread::sleep_for(100ms);
  (void)(*conn)->Close();
  reader.join();
  ASSERT_TRUE(read);
  // The optional says that the thread stored a result; the Result inside it must be an error,
  // whose text is left open.
  EXPECT_FALSE(*read);
}

// Makes a CA and a server certificate in a temporary directory and points SSL_CERT_FILE, from
// which OpenSSL takes its default CA file, at that CA. TearDown puts the environment back, so
// later tests don't trust it.
class WebSocketTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::MakeTestCerts(dir_.path());
    ASSERT_TRUE(certs_);
    env_.Set("SSL_CERT_FILE", certs_->ca_file);
  }
  void TearDown() override { env_.Restore(); }
  TempDir dir_;
  tiderun::testing::ScopedEnv env_;
  std::optional<testing::TestCerts> certs_;
};

TEST_F(WebSocketTLS, TrustedCertificateByNameAndAddress) {
  std::vector<std::string> got;
  ScriptedServer server(Upgraded([&](ServerConn& c) {
                          // The script runs once per connection. `got` needs no lock, because the
                          // next host is dialed after this reply has arrived and the reply is sent
                          // after the push.
                          if (auto t = c.ReadText()) got.push_back(*t);
                          // A TLS record holds at most 16384 bytes of data, so this frame spans at
                          // least seven records and the client has to join several reads.
                          c.SendFrame(1, std::string(100000, 's'));
                          c.WaitClosed();
                        }),
                        {.tls = certs_});
  ASSERT_TRUE(server.ok());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto conn =
        Conn::Dial(Within(5s), "wss://" + host + ":" + std::to_string(server.port()) + "/v1/host");
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->WriteText(Within(5s), "over tls"));
    auto m = (*conn)->ReadMessage(Within(5s));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, std::string(100000, 's'));
    (void)(*conn)->Close();
  }
  EXPECT_TRUE(server.WaitScripts());
  server.Stop();
  EXPECT_EQ(got, (std::vector<std::string>{"over tls", "over tls"}));
}

TEST_F(WebSocketTLS, UntrustedOrMisnamedCertificateFails) {
  // A certificate for another name, from the trusted CA: the address check fails.
  TempDir other;
  auto misnamed = testing::MakeTestCerts(other.path(), "DNS:relay.invalid");
  ASSERT_TRUE(misnamed);
  ScriptedServer wrong_name(Upgraded([](ServerConn&) {}), {.tls = misnamed});
  // Trusts the CA of the misnamed certificate, so that the signature passes and the name is what
  // fails.
  env_.Set("SSL_CERT_FILE", misnamed->ca_file);
  auto r = Conn::Dial(Within(5s), wrong_name.url());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
      << r.error().text();

  // The right name, but a CA nobody trusts.
  ScriptedServer untrusted(Upgraded([](ServerConn&) {}), {.tls = certs_});
  // SSL_CERT_FILE still points at the other CA, so the fixture's certificate, accepted in the test
  // above, now fails because of its signer.
  auto u = Conn::Dial(Within(5s), "wss://localhost:" + std::to_string(untrusted.port()));
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().text().find("certificate verify failed"), std::string::npos)
      << u.error().text();

  // A plain server behind a wss URL.
  ScriptedServer plain([](ServerConn& c) { c.SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n"); });
  auto p = Conn::Dial(Within(2s), "wss://127.0.0.1:" + std::to_string(plain.port()));
  ASSERT_FALSE(p);
  // rfind with position 0 tests for a prefix; what follows it is the TLS library's own wording.
  EXPECT_EQ(p.error().text().rfind("tls handshake: ", 0), 0u) << p.error().text();
}

}  // namespace
}  // namespace tiderun::remote
