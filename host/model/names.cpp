#include "host/model/names.h"

#include <cstdint>
#include <vector>

namespace tiderun::model {
namespace {

constexpr uint32_t kInvalid = 0xFFFD;

struct Rune {
  uint32_t code;
  size_t size;
};

// Decodes one code point; an invalid or truncated sequence is one byte wide.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test must come first, as it keeps b(k) from reading past the end of a truncated
  // sequence.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<uint32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t code = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates. E7 BB 88 gives 0x7000 + 0xEC0 + 0x08 = 0x7EC8 and
    // passes; E0 80 80 gives 0 and does not.
    if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) return {code, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t code = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (code >= 0x10000 && code <= 0x10FFFF) return {code, 4};
  }
  return {kInvalid, 1};
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsControl(uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<std::string> NormalizeDisplayName(std::string_view proposed) {
  std::vector<Rune> runes;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < proposed.size();) {
    Rune r = DecodeRune(proposed, i);
    runes.push_back(r);
    offsets.push_back(i);
    i += r.size;
  }
  size_t first = 0;
  size_t last = runes.size();
  // An invalid byte decodes to U+FFFD, which is not space, so only real white
  // space is trimmed.
  while (first < last && IsUnicodeSpace(runes[first].code)) ++first;
  while (last > first && IsUnicodeSpace(runes[last - 1].code)) --last;
  if (first == last) return Fail(kNameEmptyText, kNameEmptyKind);
  if (last - first > kMaxDisplayNameCodePoints) return Fail(kNameTooLongText, kNameTooLongKind);
  for (size_t k = first; k < last; ++k) {
    if (runes[k].size == 1 && runes[k].code == kInvalid) continue;
    if (IsControl(runes[k].code)) return Fail(kNameControlText, kNameControlKind);
  }
  size_t begin = offsets[first];
  size_t end = offsets[last - 1] + runes[last - 1].size;
  return std::string(proposed.substr(begin, end - begin));
}

}  // namespace tiderun::model
