#include "base/json.h"

#include <limits>

#include "base/strings.h"

namespace tiderun {

Status CheckJsonLimits(std::string_view text) {
  // Tracks strings and brackets only. For a valid text the depth and count
  // are exact; an invalid one is refused by the parser whatever they are.
  int depth = 0;
  size_t values = 1;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return Fail(Sprintf("json: nesting deeper than %d levels", kMaxJsonDepth));
        ++values;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        continue;
    }
    if (values > kMaxJsonValues) return Fail(Sprintf("json: more than %zu values", kMaxJsonValues));
  }
  return {};
}

namespace {
// Builds the value as the library's own parser does, but keeps a syntax error
// as text instead of throwing it: outside input is often malformed, and an
// exception per refused message is the costliest part of refusing it.
template <typename J>
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  explicit DomBuilder(J& result) : nlohmann::detail::json_sax_dom_parser<J>(result, false) {}

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }

  std::string error;
};

template <typename J>
Result<J> Parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would accept
  // whatever follows it. No JSON text holds one, even inside a string.
  if (text.find('\0') != std::string_view::npos) return Fail("json: NUL byte in the text");
  if (auto st = CheckJsonLimits(text); !st) return Fail(st.error());
  J result;
  DomBuilder<J> builder(result);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder) || !builder.error.empty()) {
      return Fail(builder.error.empty() ? std::string("json: not a JSON text") : builder.error);
    }
  } catch (const typename J::exception& e) {
    // Errors other than syntax (none are known for text input) still come
    // back as exceptions.
    return Fail(e.what());
  }
  return result;
}
}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

Result<nlohmann::json> ParseSortedJson(std::string_view text) { return Parse<nlohmann::json>(text); }

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonIndented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string JsonTypeName(const Json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

JsonReader::JsonReader(const Json& value, bool null_ok) : value_(&value) {
  if (value.is_object() || (null_ok && value.is_null())) return;
  SetError("json: cannot decode " + JsonTypeName(value) + " into an object");
}

void JsonReader::SetError(std::string text) {
  if (status_) status_ = Fail(std::move(text));
}

const Json* JsonReader::Take(std::string_view key) {
  if (!status_) return nullptr;
  const Json* member = FindMember(*value_, key);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

const Json* JsonReader::Raw(std::string_view key) {
  return status_ ? FindMember(*value_, key) : nullptr;
}

namespace {
std::string WrongType(std::string_view key, const Json& got, const char* want) {
  return Sprintf("json: cannot decode %s into member \"%.*s\" of type %s", JsonTypeName(got).c_str(),
                 static_cast<int>(key.size()), key.data(), want);
}
}  // namespace

JsonReader& JsonReader::String(std::string_view key, std::string& out) {
  if (const Json* m = Take(key)) {
    if (!m->is_string()) {
      SetError(WrongType(key, *m, "string"));
    } else {
      out = m->get<std::string>();
    }
  }
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view key, bool& out) {
  if (const Json* m = Take(key)) {
    if (!m->is_boolean()) {
      SetError(WrongType(key, *m, "bool"));
    } else {
      out = m->get<bool>();
    }
  }
  return *this;
}

JsonReader& JsonReader::Int64(std::string_view key, int64_t& out) {
  if (const Json* m = Take(key)) {
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() &&
               m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else {
      SetError(WrongType(key, *m, "int64"));
    }
  }
  return *this;
}

JsonReader& JsonReader::Uint64(std::string_view key, uint64_t& out) {
  if (const Json* m = Take(key)) {
    if (m->is_number_unsigned()) {
      out = m->get<uint64_t>();
    } else {
      SetError(WrongType(key, *m, "uint64"));
    }
  }
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int& out) {
  int64_t wide = out;
  Int64(key, wide);
  if (ok()) {
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      SetError(WrongType(key, *FindMember(*value_, key), "int"));
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

JsonReader& JsonReader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (const Json* m = Take(key)) {
    if (!m->is_array()) {
      SetError(WrongType(key, *m, "[]string"));
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : *m) {
      if (!item.is_string()) {
        SetError(WrongType(key, item, "string"));
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
  return *this;
}

}  // namespace tiderun
