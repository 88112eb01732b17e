// UTF-8 at the edges of a byte stream.
#pragma once

#include <cstddef>
#include <string_view>

namespace tiderun {

// Where a UTF-8 character cut short at the end of `data` begins (a lead byte
// followed by fewer continuation bytes than it announces); data.size() when
// the data ends on a whole character or on bytes that are not UTF-8.
inline size_t CutUtf8Start(std::string_view data) {
  const size_t n = data.size();
  size_t continuation = 0;
  while (continuation < 3 && continuation < n &&
         (static_cast<unsigned char>(data[n - 1 - continuation]) & 0xc0) == 0x80) {
    ++continuation;
  }
  if (continuation == n) return n;
  const auto lead = static_cast<unsigned char>(data[n - 1 - continuation]);
  size_t needs = 0;
  if ((lead & 0xe0) == 0xc0) {
    needs = 1;
  } else if ((lead & 0xf0) == 0xe0) {
    needs = 2;
  } else if ((lead & 0xf8) == 0xf0) {
    needs = 3;
  }
  return continuation < needs ? n - 1 - continuation : n;
}

}  // namespace tiderun
