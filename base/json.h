// JSON helpers shared by every record the daemon reads or writes.
//
// Writing: records build an ordered_json member by member in their declared
// order; PutIfNotEmpty leaves out members that are omitted when empty.
// Reading: JsonReader takes members of one object the lenient way (keys matched
// without regard to case, unknown keys ignored, null or missing members left at
// zero) but refuses a member of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tiderun {

using Json = nlohmann::ordered_json;

// Limits on every JSON text the daemon reads from outside. Reading, copying,
// comparing and writing a value recurse once per level of nesting, so a
// deeper text could exhaust the thread's stack; no format we read comes
// anywhere near either limit.
inline constexpr int kMaxJsonDepth = 512;
// Values (members, elements and the top-level value); each costs tens of bytes
// once decoded, so this bounds what one text can grow into.
inline constexpr size_t kMaxJsonValues = 1 << 16;

// Checks a text against kMaxJsonDepth and kMaxJsonValues without decoding it.
// Errors: "json: nesting deeper than 512 levels",
// "json: more than 65536 values".
[[nodiscard]] Status CheckJsonLimits(std::string_view text);

// Parses one JSON text. Trailing white space is allowed, anything else is not.
// Every text from outside the daemon is read through here (or through
// ParseSortedJson), so CheckJsonLimits always holds for the result.
[[nodiscard]] Result<Json> ParseJson(std::string_view text);
// The same for documents handled with sorted object keys.
[[nodiscard]] Result<nlohmann::json> ParseSortedJson(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced, never an error.
std::string DumpJson(const Json& value);
// Indented by `indent` spaces per level.
std::string DumpJsonIndented(const Json& value, int indent);

// The member `key` of an object: an exact match first, then one that differs
// only in case. Null when absent or when `object` is not an object.
const Json* FindMember(const Json& object, std::string_view key);

inline void PutIfNotEmpty(Json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Reads members of one object. The first failure is kept and later reads do
// nothing; status() returns it.
class JsonReader {
 public:
  // Fails at once unless `value` is an object (or null when `null_ok`).
  explicit JsonReader(const Json& value, bool null_ok = false);

  JsonReader& String(std::string_view key, std::string& out);
  JsonReader& Bool(std::string_view key, bool& out);
  JsonReader& Int64(std::string_view key, int64_t& out);
  JsonReader& Uint64(std::string_view key, uint64_t& out);
  JsonReader& Int(std::string_view key, int& out);
  JsonReader& StringList(std::string_view key, std::vector<std::string>& out);
  // The raw member (null included), or nothing when absent.
  const Json* Raw(std::string_view key);

  bool ok() const { return status_.has_value(); }
  Status status() const { return status_; }
  void SetError(std::string text);

 private:
  const Json* Take(std::string_view key);
  const Json* value_;
  Status status_;
};

// "string", "number", "object"... for error texts.
std::string JsonTypeName(const Json& value);

}  // namespace tiderun
