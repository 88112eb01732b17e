// Environment variables changed for the length of a test.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiderun::testing {

// Sets and clears environment variables, and puts back what each was before
// its first change when destroyed (or on Restore).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Each pair is a name and its value; a null value clears the variable.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars);
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A null value clears the variable.
  void Set(const std::string& name, const char* value);
  void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }
  void Unset(const std::string& name) { Set(name, nullptr); }
  // Puts every variable back as it was; the guard can be used again after.
  void Restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tiderun::testing
