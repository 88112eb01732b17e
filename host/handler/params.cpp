#include "host/handler/params.h"

#include <limits>

#include "base/strings.h"
#include "base/codec.h"

namespace tiderun::handler {
namespace {

std::string Quoted(const std::string& key) { return DumpJson(Json(key)); }

Status Set(const std::string& key, const Json& value, std::string* out) {
  if (!value.is_string()) return Fail("field " + Quoted(key) + " must be a string");
  *out = value.get<std::string>();
  return {};
}

Status Set(const std::string& key, const Json& value, Bytes out) {
  if (!value.is_string()) return Fail("field " + Quoted(key) + " must be a base64 string");
  auto decoded = Base64Decode(value.get_ref<const std::string&>());
  if (!decoded) return Fail("field " + Quoted(key) + ": " + decoded.error().text());
  *out.out = std::move(*decoded);
  return {};
}

Status Set(const std::string& key, const Json& value, int* out) {
  // Unsigned values go first because is_number_integer also accepts them, and 2^63 or more would
  // not fit the int64_t read below.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return Fail("field " + Quoted(key) + " is out of range");
    }
    *out = static_cast<int>(v);
    return {};
  }
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return Fail("field " + Quoted(key) + " is out of range");
    }
    *out = static_cast<int>(v);
    return {};
  }
  return Fail("field " + Quoted(key) + " must be an integer");
}

Status Set(const std::string& key, const Json& value, uint64_t* out) {
  if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
    return {};
  }
  // Takes a non-negative value stored as signed. Here -1 falls through to the error, and so does
  // 1.0, which is stored as a float.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(value.get<int64_t>());
    return {};
  }
  return Fail("field " + Quoted(key) + " must be an unsigned integer");
}

Status Set(const std::string& key, const Json& value, bool* out) {
  if (!value.is_boolean()) return Fail("field " + Quoted(key) + " must be a boolean");
  *out = value.get<bool>();
  return {};
}

}  // namespace

Status DecodeParams(const Json& params, std::initializer_list<Member> members) {
  if (params.is_null()) return {};
  if (!params.is_object()) return Fail("invalid params: params must be a JSON object");
  for (auto it = params.begin(); it != params.end(); ++it) {
    const Member* member = nullptr;
    for (const Member& m : members) {
      if (EqualFold(it.key(), m.name)) {
        member = &m;
        break;
      }
    }
    // Comes before the null test, so an unknown key fails even when its value is null.
    if (member == nullptr) return Fail("invalid params: unknown field " + Quoted(it.key()));
    if (it.value().is_null()) continue;
    Status set = std::visit([&](auto target) { return Set(member->name, it.value(), target); },
                            member->target);
    if (!set) return FailWrap("invalid params", set.error());
  }
  return {};
}

}  // namespace tiderun::handler
