#include "testing/env.h"

#include <stdlib.h>

namespace tiderun::testing {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) Set(name, value);
}

void ScopedEnv::Set(const std::string& name, const char* value) {
  const char* old = getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

void ScopedEnv::Restore() {
  // Newest first, so a variable changed twice ends as it was before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

}  // namespace tiderun::testing
