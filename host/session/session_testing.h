// The daemon's state as the session service's tests start from it. The tests
// make their services themselves: the options they need have little in
// common (publishers, clocks, a relay, a tmux wrapper).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "host/config/paths.h"
#include "host/store/store.h"

namespace tiderun::testing {

// The daemon's paths under `root`, with its directories made, and its store
// opened. `tmux_socket`, when given, is a private tmux server's socket: the
// paths use it and its directory is made too. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void OpenState(const std::string& root, config::Paths& paths,
                      std::shared_ptr<store::Store>& store, const std::string& tmux_socket = "") {
  paths = config::PathsForRoot(root);
  if (!tmux_socket.empty()) paths.TmuxSocket = tmux_socket;
  ASSERT_TRUE(paths.Ensure());
  if (!tmux_socket.empty()) {
    ASSERT_TRUE(SecureMkdirAll(DirName(tmux_socket)));
  }
  auto opened = store::Store::Open(paths.StateFile);
  ASSERT_TRUE(opened) << opened.error().text();
  store = std::move(*opened);
}

}  // namespace tiderun::testing
