// One exchange with the daemon over its Unix-domain socket.
//
// HostClient uses this for every call: connect, write one request line, read
// one response line, close. Nothing is kept between exchanges, so copies and
// concurrent calls from several threads are independent.
//
// request() blocks the calling thread; the app calls it off the main thread.
// The time-out bounds each single read or write, not the whole exchange: 25 s
// for the two methods that open terminal windows ("session.create",
// "session.reattach"), 8 s for everything else. A time-out means the daemon may
// still finish the work, so it surfaces as timedOut ("refresh"), not as an
// error to repeat.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace tiderun::kit {

// Longest socket path in UTF-8 bytes: the 104-byte path field of the
// platform with the smallest one keeps its terminating zero.
inline constexpr size_t kMaxSocketPathBytes = 103;
// A response without a line end is refused once this much has arrived.
inline constexpr size_t kMaxResponseBytes = 2 * 1024 * 1024;

class UnixSocketTransport {
 public:
  // `timeoutForTests` replaces the per-method time-out; tests use it to see a
  // silent daemon give up without waiting seconds. The app never sets it.
  explicit UnixSocketTransport(std::string socketPath,
                               std::optional<std::chrono::milliseconds> timeoutForTests = {})
      : socketPath_(std::move(socketPath)), timeoutForTests_(timeoutForTests) {}

  // Sends `request` (one JSON text without a line end) and returns the
  // response line without its line end. Blocks.
  std::expected<std::string, HostClientError> request(std::string_view request) const;

  const std::string& socketPath() const { return socketPath_; }

  // The time-out the product uses for the request's own `method` member.
  static std::chrono::seconds timeoutFor(std::string_view request);

 private:
  std::string socketPath_;
  std::optional<std::chrono::milliseconds> timeoutForTests_;
};

}  // namespace tiderun::kit
