// The WebSocket frame reader, fed through a socket pair as a relay would
// send: messages are read until the stream fails or ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/remote/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  // The pair's buffer takes the whole input at once (-max_len stays below it).
  if (size > 65536) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // The reader answers every ping and nobody reads the answers: an input of
  // small pings would fill the default buffer (each write is charged far
  // more than its bytes) and hold the reader until its deadline. Root may
  // raise the limit past the system's maximum.
  int answers = 64 << 20;
  if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &answers, sizeof answers) != 0) {
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &answers, sizeof answers);
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[0], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);
  {
    auto conn = remote::Conn::OverSocket(fds[1]);
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    for (int i = 0; i < 1000; ++i) {
      auto message = conn->ReadMessage(ctx);
      if (!message) break;
      if (message->opcode != remote::kOpText && message->opcode != remote::kOpBinary) std::abort();
    }
    conn->Abort();
  }
  close(fds[0]);
  return 0;
}
