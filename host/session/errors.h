// Kinds of the session service's errors that its callers tell apart, and the
// texts of failures that both the service and its parts give. Kept out of
// service.h so the local API can recognise them without depending on the
// service.
#pragma once

#include "base/error.h"

namespace tiderun::session {

// Stopping a session needs an explicit confirmation (kConfirmationRequired).
inline constexpr ErrorKind kConfirmationRequiredKind{"confirmation required"};
// The feature is not built into this daemon yet.
inline constexpr ErrorKind kNotAvailableKind{"not available"};

// A session is looked up and found stopped, tmux is missing, or tmux no
// longer has the session.
inline constexpr char kTmuxUnavailable[] = "tmux runtime is unavailable";
inline constexpr char kSessionEnded[] = "终端会话已经结束";
inline constexpr char kTmuxSessionGone[] = "tmux 会话已不存在";

}  // namespace tiderun::session
