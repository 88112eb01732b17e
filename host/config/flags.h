// The daemon's command line: three boolean options, each accepted as -name,
// --name or with an explicit value (-name=true, -name=false). Parsing stops at
// the first argument that is not an option (or after "--"); such positional
// arguments are ignored.
#pragma once

#include <string>
#include <vector>

namespace tiderun::config {

struct Flags {
  bool version = false;
  bool print_paths = false;
  bool runtime_info = false;
};

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  Flags flags;
  std::string error;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
};

ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage message: the options with their help texts.
std::string Usage(const std::string& program);

}  // namespace tiderun::config
