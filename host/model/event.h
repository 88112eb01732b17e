// Events the daemon publishes towards the phones, and the publisher that
// carries them. The session service publishes "session.created" and
// "session.updated"; the relay connection fills in the envelope members it
// owns (schema version, event and host identifiers, time) when it sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/core/error.h"
#include "host/core/json.h"

namespace tiderun::model {

struct Event {
  std::string type;
  std::string event_id;         // made by the publisher when empty
  std::string device_id;        // empty: every device
  std::string session_id;
  std::string subscription_id;
  uint64_t sequence = 0;
  std::string data;             // terminal bytes, possibly sealed
  std::string enc;              // "v1" when data is sealed
  Json payload;                 // null when empty
  int64_t created_at_ms = 0;
};

// Publishes one event. Publishing is fire-and-forget for the callers: they
// ignore the returned error.
using Publisher = std::function<Status(const Event&)>;

}  // namespace tiderun::model
