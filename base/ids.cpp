/*
 * Draws bytes from getrandom and turns them into hex text or version 4 UUIDs, passing a failed
 * draw on as an error.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"

namespace tiderun {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read secure random source", errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues after those already
    // filled.
    filled += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

std::string FormatUUIDv4(std::string b) {
  b.resize(16);
  // Sets the version in byte 6 and the variant in byte 8: 0xff becomes 0x4f and 0xbf respectively.
  b[6] = static_cast<char>(0x40 | (static_cast<unsigned char>(b[6]) & 0x0f));
  b[8] = static_cast<char>(0x80 | (static_cast<unsigned char>(b[8]) & 0x3f));
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Result<std::string> NewUUID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return FormatUUIDv4(std::move(*bytes));
}

}  // namespace tiderun
