/*
 * Converts the envelope structs to JSON and back. Writers assign members in a fixed order, which
 * is the order they appear in the output. Decoding from text parses first and then hands the value
 * to the matching FromJson function, where a JsonReader fills the struct and its status is checked
 * before the result is returned. Free-form members travel as raw Json, with null standing for
 * absent in both directions.
 */
#include "proto/envelope.h"

#include "base/codec.h"

namespace tiderun::proto {

namespace {

// Only null counts as absent: an empty object or a false value is still written.
void PutRaw(Json& object, const char* key, const Json& value) {
  if (!value.is_null()) object[key] = value;
}

// Turns the reader's null pointer into a null Json and otherwise copies the value, so the result
// does not depend on the reader. PutRaw leaves such a null out again when the struct is written.
Json RawMember(JsonReader& reader, std::string_view key) {
  const Json* raw = reader.Raw(key);
  return raw == nullptr ? Json() : *raw;
}

// T appears only in the return type and cannot be deduced, so callers name it. A parse error is
// passed on unchanged and from_json is then not called.
template <typename T, typename F>
Result<T> DecodeText(std::string_view text, F from_json) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  return from_json(*parsed);
}

}  // namespace

Json ErrorToJson(const RemoteError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

Json RequestToJson(const Request& r) {
  Json out = Json::object();
  out["schemaVersion"] = r.schema_version;
  out["type"] = r.type;
  out["requestId"] = r.request_id;
  out["hostId"] = r.host_id;
  out["deviceId"] = r.device_id;
  out["permissions"] = r.permissions;
  PutRaw(out, "params", r.params);
  return out;
}

Json DeviceRequestToJson(const DeviceRequest& r) {
  Json out = Json::object();
  out["schemaVersion"] = r.schema_version;
  out["type"] = r.type;
  out["requestId"] = r.request_id;
  PutRaw(out, "params", r.params);
  return out;
}

Json ResponseToJson(const Response& r) {
  Json out = Json::object();
  out["schemaVersion"] = r.schema_version;
  out["type"] = r.type;
  out["requestId"] = r.request_id;
  // The result and the error are written independently of each other; nothing here makes them
  // exclusive.
  PutRaw(out, "result", r.result);
  if (r.error) out["error"] = ErrorToJson(*r.error);
  return out;
}

Json EventToJson(const Event& e) {
  Json out = Json::object();
  out["schemaVersion"] = e.schema_version;
  out["type"] = e.type;
  out["eventId"] = e.event_id;
  out["hostId"] = e.host_id;
  out["deviceId"] = e.device_id;
  out["sessionId"] = e.session_id;
  out["subscriptionId"] = e.subscription_id;
  // Leaving out 0 loses nothing, because a decoded event without the member keeps the default of
  // 0.
  if (e.sequence != 0) out["sequence"] = e.sequence;
  // The data is arbitrary bytes, which a JSON string cannot carry directly; the bytes 00 68 69
  // become "AGhp".
  if (!e.data.empty()) out["data"] = Base64Encode(e.data);
  PutIfNotEmpty(out, "enc", e.enc);
  PutRaw(out, "payload", e.payload);
  out["createdAtMs"] = e.created_at_ms;
  return out;
}

Result<Request> RequestFromJson(const Json& value) {
  Request r;
  JsonReader reader(value);
  // The chained reads report failure through the reader, so one ok() test after the last member
  // covers them all. Absent members are no failure and keep the struct's defaults.
  reader.Int("schemaVersion", r.schema_version)
      .String("type", r.type)
      .String("requestId", r.request_id)
      .String("hostId", r.host_id)
      .String("deviceId", r.device_id)
      .StringList("permissions", r.permissions);
  r.params = RawMember(reader, "params");
  if (!reader.ok()) return Fail(reader.status().error());
  return r;
}

Result<Response> ResponseFromJson(const Json& value) {
  Response r;
  JsonReader reader(value);
  reader.Int("schemaVersion", r.schema_version)
      .String("type", r.type)
      .String("requestId", r.request_id);
  r.result = RawMember(reader, "result");
  Json error = RawMember(reader, "error");
  if (!reader.ok()) return Fail(reader.status().error());
  // An absent or null error leaves r.error unset. Anything else is read with a second reader,
  // whose status must be checked separately; a plain string in place of the object fails there.
  if (!error.is_null()) {
    RemoteError e;
    JsonReader er(error);
    er.String("code", e.code).String("message", e.message);
    if (!er.ok()) return Fail(er.status().error());
    r.error = std::move(e);
  }
  return r;
}

Result<Event> EventFromJson(const Json& value) {
  Event e;
  std::string data;
  JsonReader reader(value);
  reader.Int("schemaVersion", e.schema_version)
      .String("type", e.type)
      .String("eventId", e.event_id)
      .String("hostId", e.host_id)
      .String("deviceId", e.device_id)
      .String("sessionId", e.session_id)
      .String("subscriptionId", e.subscription_id)
      .Uint64("sequence", e.sequence)
      .String("data", data)
      .String("enc", e.enc)
      .Int64("createdAtMs", e.created_at_ms);
  e.payload = RawMember(reader, "payload");
  if (!reader.ok()) return Fail(reader.status().error());
  // Decoded only after the reader's check, so a `data` member of the wrong type reports the
  // reader's error. Text that is not base64 refuses the whole event.
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(bytes.error());
  e.data = std::move(*bytes);
  return e;
}

Result<Request> DecodeRequest(std::string_view text) {
  return DecodeText<Request>(text, RequestFromJson);
}
Result<Response> DecodeResponse(std::string_view text) {
  return DecodeText<Response>(text, ResponseFromJson);
}
Result<Event> DecodeEvent(std::string_view text) {
  return DecodeText<Event>(text, EventFromJson);
}

Response ErrorResponse(const std::string& request_id, std::string code, std::string message) {
  Response r;
  // Has to be set here, because a Response starts with version 0. The result stays null and is
  // therefore left out of the JSON.
  r.schema_version = kSchemaVersion;
  r.type = "relay.error";
  r.request_id = request_id;
  r.error = RemoteError{.code = std::move(code), .message = std::move(message)};
  return r;
}

}  // namespace tiderun::proto
