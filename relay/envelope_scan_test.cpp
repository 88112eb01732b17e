// ScanEnvelope against what the hub did before it: ParseJson, then FindMember.
#include "relay/envelope_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json.h"

namespace tiderun::relay {
namespace {

// An absent member leaves the default kAbsent, and text is filled for strings alone. So a
// requestId of 7 gives kOther with empty text, and a null gives kNull with empty text.
EnvelopeMember Expected(const Json& object, std::string_view key) {
  EnvelopeMember out;
  const Json* m = FindMember(object, key);
  if (m == nullptr) return out;
  if (m->is_string()) {
    out.kind = EnvelopeMember::kString;
    out.text = m->get<std::string>();
  } else {
    out.kind = m->is_null() ? EnvelopeMember::kNull : EnvelopeMember::kOther;
  }
  return out;
}

// ParseJson also accepts arrays and scalars, so "[]" or "null" parses and is refused here by the
// is_object test. The braces fill EnvelopeHead by position, so the three names must stay in the
// order of its fields.
std::optional<EnvelopeHead> Reference(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return EnvelopeHead{Expected(*parsed, "requestId"), Expected(*parsed, "type"), Expected(*parsed, "deviceId")};
}

// Flattening the result lets one EXPECT_EQ compare acceptance, kinds and texts together and print
// both sides. {"type":"e"} becomes "0: 1:e 0: ", which cannot be mistaken for "refused" because an
// accepted head starts with a digit.
std::string Show(const std::optional<EnvelopeHead>& head) {
  if (!head) return "refused";
  std::string out;
  for (const auto* m : {&head->request_id, &head->type, &head->device_id}) {
    out += std::to_string(static_cast<int>(m->kind)) + ":" + m->text + " ";
  }
  return out;
}

// Both agree on acceptance and on the members; returns whether it was accepted.
bool SameAsParser(std::string_view text) {
  auto want = Reference(text);
  auto got = ScanEnvelope(text);
  EXPECT_EQ(Show(got), Show(want)) << "text: " << text;
  return want.has_value();
}

// The object itself adds one level: Nested(511) is 512 deep and the table expects it accepted,
// while Nested(512) is 513 deep and expected refused.
std::string Nested(int levels) { return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; }

// The array and the object count as values too. 65534 elements make 65536 values, the most the
// table expects accepted; 65535 elements make one too many.
std::string ManyValues(size_t elements) {
  std::string out = "{\"a\":[";
  for (size_t i = 0; i < elements; ++i) out += i == 0 ? "0" : ",0";
  return out + "]}";
}

TEST(EnvelopeScanTest, AgreesWithTheParserOnEveryCase) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The row with a nul byte passes its length, 16, because a string built from a bare char pointer
  // would end at the nul. The number rows sit at the edges of the types: 18446744073709551616 is
  // one past the unsigned 64-bit range, 1e400 overflows a double and 1e-400 underflows it.
  const Case cases[] = {
      {R"({"type":"terminal.output","deviceId":"","sessionId":"s","data":"QUJD","sequence":1})", true},
      {R"({"requestId":"rq-1","result":{"a":[1,2,{"b":null}]}})", true},
      {R"({"requestId":null,"type":"e"})", true},
      {R"({"requestId":7,"type":"e"})", true},
      {R"({"requestId":{"x":1},"type":["e"]})", true},
      {R"({"request\u0049d":"r\u00e9","type":"t\"q\\\/\b\f\n\r\t"})", true},
      {R"({"DeviceId":"folded","TYPE":"a","Type":"b"})", true},
      {R"({"DeviceId":"folded","deviceId":"exact","DEVICEID":"other"})", true},
      {R"({"type":"a","type":"b","Type":"c","Type":"d"})", true},
      {R"({"deviceId":"x","deviceId":5})", true},
      {"\xEF\xBB\xBF{\"type\":\"bom\"}", true},
      {"\xEF\xBB{\"type\":\"bom\"}", false},
      {" \t\r\n{\"type\":\"e\"} \n", true},
      {"{}", true},
      {"{ }", true},
      {"", false},
      {"[]", false},
      {"\"text\"", false},
      {"null", false},
      {"{\"type\":\"e\"} x", false},
      {"{\"type\":\"e\"}{}", false},
      {"{\"type\":\"e\",}", false},
      {"{\"type\" \"e\"}", false},
      {"{\"type\":}", false},
      {"{type:\"e\"}", false},
      {"{'type':'e'}", false},
      {"{\"type\":\"e\"", false},
      {"{\"type\":\"e", false},
      {"{\"a\":[1,]}", false},
      {"{\"a\":[,1]}", false},
      {"{\"a\":[1 2]}", false},
      {"{\"a\":true,\"b\":false,\"c\":null}", true},
      {"{\"a\":tru}", false},
      {"{\"a\":nul}", false},
      {"{\"a\":True}", false},
      {"{\"a\":-0,\"b\":0.5,\"c\":-1.5e+3,\"d\":2E-2,\"e\":123456789012345678}", true},
      {"{\"a\":01}", false},
      {"{\"a\":-}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":1e+}", false},
      {"{\"a\":+1}", false},
      {"{\"a\":1e400}", false},
      {"{\"a\":-1e400}", false},
      {"{\"a\":1e-400}", true},
      {"{\"a\":18446744073709551616}", true},
      {"{\"a\":-9223372036854775809}", true},
      {"{\"a\":1" + std::string(400, '0') + "}", false},
      {"{\"a\":\"tab\there\"}", false},
      {std::string("{\"a\":\"nul\0here\"}", 16), false},
      {"{\"a\":\"\\u0000\"}", true},
      {"{\"a\":\"\\x41\"}", false},
      {"{\"a\":\"\\u12\"}", false},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":\"\\uD83D\\uDE00\"}", true},
      {"{\"a\":\"\\uD83D\"}", false},
      {"{\"a\":\"\\uD83Dx\"}", false},
      {"{\"a\":\"\\uD83D\\u0041\"}", false},
      {"{\"a\":\"\\uDE00\"}", false},
      {"{\"a\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", true},
      {"{\"a\":\"\xC0\x80\"}", false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"a\":\"\xE0\x80\x80\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"a\":\"\xF5\x80\x80\x80\"}", false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":1}\xC3\xA9", false},
      {"{\"type\":\"0123456789abcdef0123456789abcdef\\\"\"}", true},
      {Nested(511), true},
      {Nested(512), false},
      {ManyValues(65534), true},
      {ManyValues(65535), false},
  };
  // Agreement alone would let through a mistake that both readers share, so the flag written in
  // the table is checked as well.
  for (const auto& c : cases) {
    EXPECT_EQ(SameAsParser(c.text), c.accepted) << "text: " << c.text.substr(0, 200);
  }
}

// Mutations of real envelopes: bytes replaced, inserted, removed, texts cut
// short. The scanner must agree with the parser on every one.
TEST(EnvelopeScanTest, AgreesWithTheParserOnMutatedEnvelopes) {
  // The first two literals are adjacent and join into one envelope, so there are three seeds. The
  // last one mixes raw UTF-8, an escaped character, a surrogate pair and a member name that
  // matches deviceId only when case is ignored.
  const std::string seeds[] = {
      R"({"schemaVersion":1,"type":"terminal.output","eventId":"0123","hostId":"h","deviceId":"",)"
      R"("sessionId":"s","sequence":12,"data":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=","createdAtMs":1765700000000})",
      R"({"requestId":"rq-7","type":"sessions.list.result","result":{"sessions":[{"id":"a","n":-1.5e3},[]],"ok":true}})",
      "{\"type\":\"t\",\"data\":\"caf\xC3\xA9\\u00e9\\uD83D\\uDE00\\n\",\"DeviceID\":\"d\",\"x\":null}",
  };
  // The alphabet holds punctuation, pieces of numbers and literals, and bytes that start, continue
  // or break a UTF-8 sequence, so that a single edit often lands on a grammar rule.
  const std::string alphabet = std::string("{}[]\":,\\ \t\n-+.0123456789eEuUntrfalsDd") + "\x01\x7F\x80\xBF\xC3\xE2\xED\xF0\xFF";
  // A constant seed makes the run repeatable: a failing text turns up again in the same round.
  std::mt19937 random(20261214);
  int accepted = 0;
  const int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    int edits = 1 + static_cast<int>(random() % 3);
    // An erase or a cut can leave the text empty, and the modulo by its size below would then
    // divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = random() % text.size();
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    if (SameAsParser(text)) ++accepted;
    // Stopping early also leaves the accepted count low, so the bound checked after the loop may
    // fail as a mere consequence of the first mismatch.
    if (HasFailure()) break;
  }
  // Both sides of the question were asked many times.
  EXPECT_GT(accepted, rounds / 10);
  // With 20000 rounds the accepted count must lie between 2001 and 17999. Edits that nearly always
  // or hardly ever broke the text would make the agreement prove little.
  EXPECT_LT(accepted, rounds * 9 / 10);
}

// Long strings are read in steps of eight bytes; whatever is special must be
// found at every offset within a step.
TEST(EnvelopeScanTest, FindsSpecialBytesAtEveryOffset) {
  // Lengths up to 39 span several eight-byte steps with every possible remainder, and at == length
  // puts the special bytes right before the closing quote.
  for (size_t length = 0; length < 40; ++length) {
    for (const char* special : {"\"", "\\\"", "\\n", "\x1F", "\xC3\xA9", "\xC3", "\\u00e9"}) {
      for (size_t at = 0; at <= length; ++at) {
        std::string value(length, 'A');
        value.insert(at, special);
        // The value stands in deviceId, which is decoded, and in data, which is only checked, so
        // both ways through a string are tried. Texts that both readers refuse count as agreement,
        // so the returned flag is not needed.
        SameAsParser("{\"deviceId\":\"" + value + "\",\"data\":\"" + value + "\"}");
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tiderun::relay
