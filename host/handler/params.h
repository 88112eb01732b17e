// Strict decoding of device request parameters: every key must name a member
// of the record (matched without regard to case), and every member must have
// its type. Null leaves a member at its zero value; absent params read as {}.
//
// Errors read "invalid params: " followed by the reason: an unknown key, a
// member of the wrong type, or params that are not an object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace tiderun::handler {

// Standard base64 with padding, decoded into the string.
struct Bytes {
  std::string* out;
};

struct Member {
  const char* name;
  std::variant<std::string*, Bytes, int*, uint64_t*, bool*> target;
};

[[nodiscard]] Status DecodeParams(const Json& params, std::initializer_list<Member> members);

}  // namespace tiderun::handler
