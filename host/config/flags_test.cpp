/*
 * Runs ParseFlags over a table of argument lists with the outcome and flag values expected for
 * each, then checks one error text and the content of Usage.
 */
#include "host/config/flags.h"

#include <gtest/gtest.h>

namespace tiderun::config {
namespace {

TEST(ParseFlags, Table) {
  using O = ParsedFlags::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool version, print_paths, runtime_info;
  } cases[] = {
      {{}, O::kRun, false, false, false},
      {{"-version"}, O::kRun, true, false, false},
      {{"--version"}, O::kRun, true, false, false},
      {{"-version=true"}, O::kRun, true, false, false},
      {{"--print-paths=true", "-runtime-info"}, O::kRun, false, true, true},
      {{"-version=false"}, O::kRun, false, false, false},
      {{"positional", "-nope"}, O::kRun, false, false, false},
      {{"-version", "--", "-nope"}, O::kRun, true, false, false},
      {{"-h"}, O::kHelp, false, false, false},
      {{"--help"}, O::kHelp, false, false, false},
      {{"-nope"}, O::kError, false, false, false},
      {{"-version=maybe"}, O::kError, false, false, false},
      {{"---version"}, O::kError, false, false, false},
  };
  for (const auto& c : cases) {
    std::string name;
    // The joined arguments label a failure, since the cases have no names of their own.
    for (const auto& a : c.args) name += a + " ";
    auto parsed = ParseFlags(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << name;
    // Help and error results may carry flags set before the parse stopped, so flag values count
    // only for kRun.
    if (c.outcome != O::kRun) continue;
    EXPECT_EQ(parsed.flags.version, c.version) << name;
    EXPECT_EQ(parsed.flags.print_paths, c.print_paths) << name;
    EXPECT_EQ(parsed.flags.runtime_info, c.runtime_info) << name;
  }
  // The table compares only outcomes for errors, so the wording is checked here.
  EXPECT_EQ(ParseFlags({"-nope"}).error, "flag provided but not defined: -nope");
}

TEST(Usage, NamesEveryOptionWithItsHelp) {
  std::string usage = Usage("TiderunHost");
  for (const char* text : {"-version", "print version", "-print-paths", "print runtime paths",
                           "-runtime-info", "print selected tmux runtime"}) {
    // Looks for pieces rather than the full text, so layout and order can change without breaking
    // this test.
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tiderun::config
