/*
 * Pins the exact JSON text of the envelopes and what decoding accepts or refuses. The writing
 * tests compare whole dumped strings, so a member that is added, renamed or moved shows up as a
 * failure. Other tests feed dumped text back through the decoders to check that the values
 * survive.
 */
#include "proto/envelope.h"

#include <gtest/gtest.h>

namespace tiderun::proto {
namespace {

TEST(Envelope, EventKeyOrderAndOmission) {
  Event e{.type = "session.updated", .event_id = "e1", .session_id = "s1", .created_at_ms = 7};
  e.schema_version = 1;
  e.host_id = "h";
  // The empty deviceId and subscriptionId are still written as "", while sequence, data, enc and
  // payload disappear at their defaults.
  EXPECT_EQ(DumpJson(EventToJson(e)),
            R"({"schemaVersion":1,"type":"session.updated","eventId":"e1","hostId":"h",)"
            R"("deviceId":"","sessionId":"s1","subscriptionId":"","createdAtMs":7})");
  e.sequence = 5;
  // The explicit length of 3 is needed: without it the string would end at the leading zero byte
  // and be empty.
  e.data = std::string("\x00hi", 3);
  e.enc = "v1";
  // The key b comes before a on purpose, to show that the payload keeps insertion order and is not
  // sorted.
  e.payload = Json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(DumpJson(EventToJson(e)),
            R"({"schemaVersion":1,"type":"session.updated","eventId":"e1","hostId":"h",)"
            R"("deviceId":"","sessionId":"s1","subscriptionId":"","sequence":5,"data":"AGhp",)"
            R"("enc":"v1","payload":{"b":1,"a":2},"createdAtMs":7})");
  auto back = DecodeEvent(DumpJson(EventToJson(e)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->data, e.data);
  EXPECT_EQ(back->sequence, 5u);
  EXPECT_EQ(back->payload, e.payload);
  EXPECT_EQ(back->host_id, "h");
}

TEST(Envelope, ResponseOmitsEmptyResultAndError) {
  Response r{.schema_version = 1, .type = "sessions.list.result", .request_id = "r1"};
  EXPECT_EQ(DumpJson(ResponseToJson(r)),
            R"({"schemaVersion":1,"type":"sessions.list.result","requestId":"r1"})");
  EXPECT_EQ(DumpJson(ResponseToJson(ErrorResponse("r2", "host_mismatch", "wrong host"))),
            R"({"schemaVersion":1,"type":"relay.error","requestId":"r2",)"
            R"("error":{"code":"host_mismatch","message":"wrong host"}})");
  // Uses the same response as above, so the only change in the expected text is the added result.
  r.result = Json::object({{"ok", true}});
  EXPECT_EQ(DumpJson(ResponseToJson(r)),
            R"({"schemaVersion":1,"type":"sessions.list.result","requestId":"r1",)"
            R"("result":{"ok":true}})");
}

TEST(Envelope, RequestReadsKeysWithoutCase) {
  // The keys vary in case and "extra" is unknown. Writing the request again below yields the
  // standard spelling without "extra".
  auto r = DecodeRequest(
      R"({"SCHEMAVERSION":1,"Type":"terminal.input","requestid":"r","hostId":"h",)"
      R"("deviceID":"d","Permissions":["viewer","controller"],"params":{"x":1},"extra":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->schema_version, 1);
  EXPECT_EQ(r->type, "terminal.input");
  EXPECT_EQ(r->request_id, "r");
  EXPECT_EQ(r->device_id, "d");
  EXPECT_EQ(r->permissions, (std::vector<std::string>{"viewer", "controller"}));
  EXPECT_EQ(r->params, Json::object({{"x", 1}}));
  EXPECT_EQ(DumpJson(RequestToJson(*r)),
            R"({"schemaVersion":1,"type":"terminal.input","requestId":"r","hostId":"h",)"
            R"("deviceId":"d","permissions":["viewer","controller"],"params":{"x":1}})");
}

TEST(Envelope, DeviceRequestIsWhatTheRelayStampsIntoARequest) {
  EXPECT_EQ(DumpJson(DeviceRequestToJson({.type = "sessions.list", .request_id = "d1"})),
            R"({"schemaVersion":1,"type":"sessions.list","requestId":"d1"})");
  DeviceRequest with_params{.type = "terminal.input", .request_id = "d2", .params = Json{{"data", "ls"}}};
  // The text goes straight to the Request decoder without host, device or permissions, which works
  // because absent members are accepted.
  auto stamped = DecodeRequest(DumpJson(DeviceRequestToJson(with_params)));
  ASSERT_TRUE(stamped) << stamped.error().text();
  EXPECT_EQ(stamped->type, "terminal.input");
  EXPECT_EQ(stamped->request_id, "d2");
  EXPECT_EQ(stamped->params, Json({{"data", "ls"}}));
}

TEST(Envelope, DecodingRefuses) {
  // The empty text, the array and the trailing x are not a single JSON object. The others have a
  // member of the wrong type: a number for a string, a string for a list and a quoted "1" for an
  // integer.
  for (const char* bad : {"", "[]", "{\"requestId\":5}", "{\"permissions\":\"viewer\"}",
                          "{\"schemaVersion\":\"1\"}", "{} x"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  EXPECT_FALSE(DecodeEvent(R"({"data":"not base64!"})"));
  EXPECT_FALSE(DecodeResponse(R"({"error":"text"})"));
  // Neither type nor requestId is given, so this also shows that a response decodes without them.
  auto resp = DecodeResponse(R"({"schemaVersion":1,"error":{"code":"x","message":"y"}})");
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->error);
  EXPECT_EQ(resp->error->code, "x");
}

}  // namespace
}  // namespace tiderun::proto
