/*
 * Turns argument strings into a ParsedFlags by matching each against kOptions, the table that also
 * feeds Usage, so an option added there is both accepted and listed. Arguments are handled left to
 * right, and the first help request or error ends the parse, so whatever follows it is not looked
 * at.
 */
#include "host/config/flags.h"

#include <array>

namespace tiderun::config {
namespace {

struct Option {
  const char* name;
  const char* help;
  // The Flags member this option sets, so one assignment in ParseFlags serves the whole table.
  bool Flags::*field;
};

// Listed in the order the usage shows them.
constexpr std::array<Option, 3> kOptions = {{
    {"print-paths", "print runtime paths", &Flags::print_paths},
    {"runtime-info", "print selected tmux runtime", &Flags::runtime_info},
    {"version", "print version", &Flags::version},
}};

// The spellings of a boolean value that the command line accepts.
int ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return 1;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return 0;
  }
  // Case counts: "tRue" ends here, and so does the empty value of "-version=". ParseFlags turns a
  // negative result into an error.
  return -1;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // With one or two dashes cut, "---version" leaves "-version" and "-=x" leaves "=x"; both are
    // refused.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      parsed.outcome = ParsedFlags::Outcome::kError;
      parsed.error = "bad flag syntax: " + arg;
      return parsed;
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedFlags::Outcome::kHelp;
      return parsed;
    }
    const Option* option = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      parsed.outcome = ParsedFlags::Outcome::kError;
      parsed.error = "flag provided but not defined: -" + name;
      return parsed;
    }
    int on = has_value ? ParseBool(value) : 1;
    if (on < 0) {
      parsed.outcome = ParsedFlags::Outcome::kError;
      parsed.error = "invalid boolean value \"" + value + "\" for -" + name;
      return parsed;
    }
    // A repeated option overwrites the earlier value: "-version -version=false" ends as false.
    parsed.flags.*(option->field) = on == 1;
  }
  return parsed;
}

std::string Usage(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    text += std::string("  -") + o.name + "\n    \t" + o.help + "\n";
  }
  return text;
}

}  // namespace tiderun::config
