// Reading a host message's routing members without decoding the message.
//
// Host events carry terminal output in long strings that the relay passes on
// unchanged, so building a JSON document of every event only to read three
// short members would cost more than forwarding it. ScanEnvelope checks the
// whole text exactly as ParseJson does (grammar, strings, UTF-8, numbers and
// the limits of CheckJsonLimits) but only decodes the top-level members the
// hub routes by, with FindMember's rule for their names: an exact match
// first, else the first member whose name differs only in case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiderun::relay {

struct EnvelopeMember {
  enum Kind { kAbsent, kString, kNull, kOther };
  Kind kind = kAbsent;
  std::string text;  // the decoded value when kind is kString
};

struct EnvelopeHead {
  EnvelopeMember request_id;  // "requestId"
  EnvelopeMember type;        // "type"
  EnvelopeMember device_id;   // "deviceId"
};

// The routing members of `text`, or nothing when `text` is not one JSON
// object that ParseJson would accept.
std::optional<EnvelopeHead> ScanEnvelope(std::string_view text);

}  // namespace tiderun::relay
