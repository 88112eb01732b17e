/*
 * Extracts three routing members from a JSON envelope in a single pass, without building a
 * document. Scanner walks the text with one cursor, p_, and each parsing method leaves it just
 * past what it accepted. The whole text is checked for syntax, UTF-8, depth and number of values,
 * even where the content is skipped, so a malformed envelope yields no head. Top-level members
 * whose names match are decoded and offered to the Wanted entries, which settle repeated and
 * differently cased names at the end.
 */
#include "relay/envelope_scan.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace tiderun::relay {
namespace {

// Multiplying this by a byte value copies it into all eight bytes: times 0x20 gives
// 0x2020202020202020.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Whether any of 8 bytes needs a closer look inside a string: a quote, a
// backslash, a control character or a byte of a multi-byte UTF-8 sequence.
inline bool Special(uint64_t w) {
  // Subtracting 1 from a zero byte borrows and sets its high bit; `~v` removes bytes that had it
  // set already. A borrow can also mark the byte above a zero, but then the answer is yes anyway.
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  // XOR turns the byte looked for into zero. Bytes from 0x80 up are masked out of the other tests,
  // so they need the last term.
  return (zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | below_space | (w & kHighBits)) != 0;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A member the hub wants, chosen as FindMember chooses.
struct Wanted {
  std::string_view name;
  EnvelopeMember* out;
  bool exact = false;
  bool folded = false;
  std::string folded_name;
  EnvelopeMember folded_value;

  // An exact name beats one that differs in case, wherever it stands. Among the others the first
  // spelling seen wins, and repeats of it replace the value: with "Type":1, "TYPE":2, "Type":3 the
  // result is 3.
  void Offer(const std::string& key, EnvelopeMember&& value) {
    if (key == name) {
      // Of repeated names the last value counts, as in a parsed document.
      *out = std::move(value);
      exact = true;
    } else if (EqualFold(key, name)) {
      if (!folded) {
        folded = true;
        folded_name = key;
        folded_value = std::move(value);
      } else if (key == folded_name) {
        folded_value = std::move(value);
      }
    }
  }
  // Must wait for the end of the object, since an exact name may still follow a folded one.
  void Finish() {
    if (!exact && folded) *out = std::move(folded_value);
  }
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool Envelope(EnvelopeHead& head) {
    // A byte order mark is skipped, a broken one refused.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    SkipSpace();
    if (p_ >= end_ || *p_ != '{') return false;
    Wanted wanted[] = {{"requestId", &head.request_id}, {"type", &head.type}, {"deviceId", &head.device_id}};
    if (!Open()) return false;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        SkipSpace();
        if (p_ >= end_ || *p_ != '"') return false;
        const unsigned char* key_start = p_;
        bool key_escaped = false;
        if (!String(key_escaped)) return false;
        std::string key = Decode(key_start, key_escaped);
        SkipSpace();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        SkipSpace();
        if (p_ >= end_) return false;
        bool interesting = false;
        for (const auto& w : wanted) interesting = interesting || EqualFold(key, w.name);
        // Other members are checked and skipped without copying their values.
        if (!interesting) {
          if (!Value()) return false;
        } else {
          EnvelopeMember value;
          const unsigned char* value_start = p_;
          if (*p_ == '"') {
            bool escaped = false;
            if (!String(escaped)) return false;
            value.kind = EnvelopeMember::kString;
            value.text = Decode(value_start, escaped);
          } else {
            if (!Value()) return false;
            // Value has already accepted the token; the length and bytes tell null from other
            // four-character values such as 1234 or true.
            bool null = p_ - value_start == 4 && std::memcmp(value_start, "null", 4) == 0;
            value.kind = null ? EnvelopeMember::kNull : EnvelopeMember::kOther;
          }
          // Each entry gets its own copy, because Offer may move from the value it is given.
          for (auto& w : wanted) w.Offer(key, EnvelopeMember(value));
        }
        SkipSpace();
        if (p_ >= end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        // After a comma the loop insists on another name, so a trailing comma is refused.
        if (*p_ != ',' || !Comma()) return false;
      }
    }
    --depth_;
    SkipSpace();
    // Anything but white space after the closing brace invalidates the envelope.
    if (p_ != end_) return false;
    for (auto& w : wanted) w.Finish();
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // An opening bracket at p_: one level deeper and one value more.
  bool Open() {
    ++p_;
    ++values_;
    return ++depth_ <= kMaxJsonDepth && values_ <= kMaxJsonValues;
  }
  // A comma at p_: one value more.
  bool Comma() {
    ++p_;
    return ++values_ <= kMaxJsonValues;
  }

  // Callers make sure that p_ is before end_. The recursion through Object and Array is bounded by
  // the depth check in Open.
  bool Value() {
    switch (*p_) {
      case '{':
        return Object();
      case '[':
        return Array();
      case '"': {
        bool escaped = false;
        return String(escaped);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Whatever starts no other value lands here too, and is refused for want of digits.
        return Number();
    }
  }

  bool Object() {
    if (!Open()) return false;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ >= end_ || *p_ != '"') return false;
      bool escaped = false;
      if (!String(escaped)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      if (p_ >= end_ || !Value()) return false;
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',' || !Comma()) return false;
    }
  }

  bool Array() {
    if (!Open()) return false;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ >= end_ || !Value()) return false;
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',' || !Comma()) return false;
    }
  }

  // Does not look at what follows: in "truex" the word passes and the caller refuses the "x".
  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // A number as the parser reads it: integers that do not fit 64 bits are read
  // as floating point, and one that overflows that too is refused.
  bool Number() {
    const unsigned char* start = p_;
    bool plain = true;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone: "01" leaves the "1" behind, where the caller expects a comma or
    // a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      plain = false;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      plain = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    // At most 18 characters of plain integer always fit 64 bits, so the slower conversion is
    // skipped.
    if (plain && p_ - start <= 18) return true;
    // strtod needs a terminated string, hence the copy. For example, 1e999 becomes infinity and is
    // refused.
    std::string token(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // A string at p_ (on its opening quote), checked and skipped; `escaped`
  // tells whether it holds escapes.
  bool String(bool& escaped) {
    ++p_;
    for (;;) {
      // Skips ordinary text eight bytes at a time; memcpy allows unaligned reads. A block with a
      // special byte, or the last few bytes, goes through the single steps below.
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (Special(w)) break;
        p_ += 8;
      }
      if (p_ >= end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!Escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!Utf8()) {
        return false;
      }
    }
  }

  bool Escape() {
    ++p_;
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u': {
        int code = CodeUnit();
        if (code < 0) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          // Steps onto the "u", where CodeUnit expects to start. Its failure value -1 is below
          // 0xDC00, so the range test catches that as well.
          ++p_;
          int low = CodeUnit();
          if (low < 0xDC00 || low > 0xDFFF) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // Four hexadecimal digits after the 'u' at p_.
  int CodeUnit() {
    ++p_;
    if (end_ - p_ < 4) return -1;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexValue(p_[i]);
      if (h < 0) return -1;
      code = code * 16 + h;
    }
    p_ += 4;
    return code;
  }

  // One well-formed multi-byte UTF-8 sequence at p_.
  bool Utf8() {
    unsigned char c = *p_;
    int more;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
      // and code points above U+10FFFF (after F4).
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The sequence takes more + 1 bytes, so exactly `more` remaining is still too few.
    if (end_ - p_ <= more) return false;
    if (p_[1] < low || p_[1] > high) return false;
    for (int i = 2; i <= more; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += more + 1;
    return true;
  }

  // The value of the checked string token starting at `start`.
  std::string Decode(const unsigned char* start, bool escaped) const {
    const char* s = reinterpret_cast<const char*>(start);
    // Must be called directly after String, while p_ is just past the closing quote. The length
    // includes both quotes: "type" spans 6 bytes and yields 4 characters.
    size_t n = static_cast<size_t>(p_ - start);
    if (!escaped) return std::string(s + 1, n - 2);
    try {
      return Json::parse(s, s + n).get<std::string>();
    } catch (const Json::exception&) {
      return std::string();  // not reached: the token was checked
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  // Starts at 1 and grows by one per opening bracket and comma: [1,2] counts 1 + 1 + 1 = 3, the
  // array and its two elements.
  size_t values_ = 1;
};

}  // namespace

// The head is returned only when the entire text was accepted; members that do not occur keep
// their default state.
std::optional<EnvelopeHead> ScanEnvelope(std::string_view text) {
  EnvelopeHead head;
  Scanner scanner(text);
  if (!scanner.Envelope(head)) return std::nullopt;
  return head;
}

}  // namespace tiderun::relay
