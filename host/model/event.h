// Events the daemon publishes towards the phones, and the publisher that
// carries them. The session service publishes "session.created" and
// "session.updated"; the relay connection fills in the envelope members it
// owns (schema version, event and host identifiers, time) when it sends them.
// The record itself is the relay wire's event envelope.
#pragma once

#include "proto/envelope.h"

namespace tiderun::model {

using Event = proto::Event;

// Publishes one event. Publishing is fire-and-forget for the callers: they
// ignore the returned error.
using Publisher = proto::Publisher;

}  // namespace tiderun::model
