/*
 * Runs real programs such as /bin/sh and /bin/ls through Run, and searches temporary directories
 * with LookPath. The cases keep two kinds of outcome apart: a command that cannot start yields an
 * error, while an exit code, a signal or a time-out is data inside a successful result. Cases that
 * need files or a changed variable set them up locally, so none depends on another.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/files.h"
#include "testing/env.h"

namespace tiderun {
namespace {

using namespace std::chrono_literals;

TEST(Run, CapturesSeparatelyOrCombinedWithInputAndEnvironment) {
  testing::ScopedEnv env{{"TIDERUN_TEST_DROP", "gone"}};
  // ${VAR-unset} prints the fallback only when the variable is absent, not when it is merely
  // empty, so "unset" in the output proves the removal. cat ends only because standard input is
  // closed after the text.
  auto r = tiderun::Run(Context::Background(),
               {.path = "/bin/sh",
                .args = {"-c", "cat; printf 'err\\n' >&2; printf '%s|%s' \"$EDITED\" \"${TIDERUN_TEST_DROP-unset}\"; exit 3"},
                .env = {{"EDITED", "a b;$(x)"}, {"TIDERUN_TEST_DROP", std::nullopt}},
                .input = std::string("typed\n")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "typed\na b;$(x)|unset");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->Describe(), "exit status 3");

  auto combined = tiderun::Run(Context::Background(), {.path = "/bin/sh",
                                              .args = {"-c", "echo one; echo two >&2; echo three"},
                                              .combine_output = true});
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->out, "one\ntwo\nthree\n");
  EXPECT_TRUE(combined->Success());
}

TEST(Run, ArgumentsAreNeverShellText) {
  TempDir dir;
  // The marker file would appear only if a shell had interpreted the first argument.
  std::string marker = dir.Join("pwned");
  auto r = tiderun::Run(Context::Background(), {.path = "/bin/echo", .args = {"; touch " + marker, "$(id)"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "; touch " + marker + " $(id)\n");
  EXPECT_FALSE(ReadFile(marker).has_value());
}

TEST(Run, TimeoutAndCancelKillTheWholeGroup) {
  // The shell's own child holds the output pipe; killing only the shell would
  // leave the read waiting for it.
  auto r = tiderun::Run(Context::Background(),
               {.path = "/bin/sh", .args = {"-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->Success());

  // The context has ended before the start, yet the call must still return a result with timed_out
  // set, not an error.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = tiderun::Run(ctx, {.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->timed_out);
}

TEST(Run, RefusesRelativeAndMissingPrograms) {
  auto relative = tiderun::Run(Context::Background(), {.path = "sh", .args = {"-c", "true"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "start sh: executable path is not absolute");
  auto missing = tiderun::Run(Context::Background(), {.path = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "start /nonexistent/tool: No such file or directory");
}

TEST(Run, ChildOnlyHasStandardDescriptors) {
  // /proc/self is ls itself, so a descriptor leaked from the test process would show up as an
  // extra number.
  auto r = tiderun::Run(Context::Background(), {.path = "/bin/ls", .args = {"/proc/self/fd"}});
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls opened on the directory itself.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(LookPath, FindsAbsoluteExecutablesOnly) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("tool"), "#!/bin/sh\n", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("data"), "x", 0600));
  // The relative entry comes first, so the lookup must skip it and go on to the absolute one.
  // "data" is there but has no execute bit.
  std::string path = "relative:" + dir.path();
  EXPECT_EQ(LookPath("tool", path), dir.Join("tool"));
  EXPECT_EQ(LookPath("data", path), std::nullopt);
  EXPECT_EQ(LookPath("tool", "relative"), std::nullopt);
}

}  // namespace
}  // namespace tiderun
