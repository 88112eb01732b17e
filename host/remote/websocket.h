// The client side of the WebSocket protocol (RFC 6455) for one purpose: the
// host's connection to the relay service. It dials a ws or wss URL, performs
// the opening handshake, reads whole messages, writes single unfragmented
// text frames and closes. No extensions, no subprotocols, no compression,
// never a server.
//
// Streams: plain TCP, or TLS over TCP for wss (OpenSSL: TLS 1.2 at least, the
// server name sent and checked against the certificate, the system's trust
// store, which honours SSL_CERT_FILE and SSL_CERT_DIR).
//
// Deadlines: a read or write is bounded by its context's deadline only (a
// write without one gets 15 seconds; a read without one can block until the
// stream fails or Close runs). Dial also ends early when its context is
// cancelled.
//
// Threads: any number of threads may write at once (write_mu_ serialises
// whole frames); one thread at a time reads. A ping is answered from the
// reading thread through the same write lock. Close may run while another
// thread is blocked in a read: that read then fails.
//
// Writes to a peer that went away fail with an error: the first Dial makes the
// process ignore SIGPIPE, because the TLS layer writes with write(2).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tiderun::remote {

// Upper bound for one frame's payload and for one assembled message.
inline constexpr int64_t kMaxPayload = 4194304;

enum Opcode : int {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// Extra request headers: name to list of values, written after the
// protocol's own.
using Headers = std::map<std::string, std::vector<std::string>>;

struct Message {
  int opcode = kOpText;  // 1 (text) or 2 (binary)
  std::string data;
};

class Stream;

class Conn {
 public:
  // Dials `url` (ws or wss) and performs the opening handshake. Texts:
  // "unsupported websocket scheme %q", "invalid websocket handshake" (any
  // refusal, a wrong accept key, a malformed response).
  [[nodiscard]] static Result<std::shared_ptr<Conn>> Dial(const Context& ctx,
                                                          std::string_view url,
                                                          const Headers& headers = {});

  // Wraps a connected plain stream socket whose handshake is already done (or
  // never happens), taking ownership of it; the socket is made non-blocking.
  // The frame reader's fuzz target feeds it a socket pair.
  static std::shared_ptr<Conn> OverSocket(int fd);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole data message. Pings are answered, pongs ignored, a close
  // frame is echoed and ends the connection with "websocket closed".
  [[nodiscard]] Result<Message> ReadMessage(const Context& ctx);

  // One text frame with FIN set.
  [[nodiscard]] Status WriteText(const Context& ctx, std::string_view data);

  // One frame of any opcode, masked. Exposed for tests of peers.
  [[nodiscard]] Status WriteFrame(const Context& ctx, int opcode, std::string_view payload,
                                  bool fin);

  // Sends a normal close (status 1000) and closes the stream, once. Later
  // calls do nothing and return no error.
  Status Close();

  // Shuts the stream down at once, without a close frame, so that a blocked
  // read or write on another thread fails. Safe from any thread; Close still
  // runs its course afterwards (its close frame then fails quietly).
  void Abort();

 private:
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };

  Conn(std::unique_ptr<Stream> stream, std::string leftover);
  [[nodiscard]] Result<Frame> ReadFrame();
  // Fills `out` with exactly `n` bytes, first from the buffer.
  [[nodiscard]] Status ReadFull(char* out, size_t n);

  // Constant after construction.
  std::unique_ptr<Stream> stream_;
  const bool expect_masked_ = false;
  const bool write_masked_ = true;
  const int64_t max_payload_ = kMaxPayload;

  // Reading state, used by the one reading thread.
  std::string buffer_;      // bytes read ahead, up to 4096 at a time
  size_t buffer_pos_ = 0;
  std::optional<Context::Clock::time_point> read_deadline_;

  // Draws a 4-byte masking key from a block of random bytes that is
  // refilled from OpenSSL's generator when used up.
  [[nodiscard]] Status NextMaskKey(unsigned char key[4]) REQUIRES(write_mu_);

  Mutex write_mu_;                                  // held for the whole of one frame write
  std::string write_buffer_ GUARDED_BY(write_mu_);  // the frame being written, reused
  std::string mask_keys_ GUARDED_BY(write_mu_);     // random bytes not used yet
  size_t mask_pos_ GUARDED_BY(write_mu_) = 0;
  std::once_flag close_once_;
};

}  // namespace tiderun::remote
