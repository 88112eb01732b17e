// Kinds of the session service's errors that its callers tell apart. Kept out
// of service.h so the local API can recognise them without depending on the
// service.
#pragma once

#include "base/error.h"

namespace tiderun::session {

// Stopping a session needs an explicit confirmation (kConfirmationRequired).
inline constexpr ErrorKind kConfirmationRequiredKind{"confirmation required"};
// The feature is not built into this daemon yet.
inline constexpr ErrorKind kNotAvailableKind{"not available"};

}  // namespace tiderun::session
