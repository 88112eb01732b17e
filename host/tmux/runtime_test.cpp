#include "host/tmux/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "host/tmux/tmux_testing.h"

namespace tiderun::tmux {
namespace {

using testing::WriteExecutable;

// These must match the texts in Discover byte for byte. The first is returned when no failure was
// recorded, the second is the prefix of the joined failures.
constexpr char kNotFound[] = "未找到可用的 tmux；请提供已签名的内置运行时或受支持的系统 tmux";
constexpr char kNoneCompatible[] = "没有兼容的 tmux 运行时: ";

// A fake tmux that answers -V with `version` and notes each call in a log
// beside it, so tests can count probes.
std::string FakeTmux(const std::string& path, const std::string& version) {
  std::string dir = DirName(path);
  EXPECT_TRUE(SecureMkdirAll(dir).has_value());
  // Both `dir` and `version` are pasted between single quotes, so neither may contain one. The log
  // is appended to, so replacing the script at the same path does not reset the count.
  WriteExecutable(path, "#!/bin/sh\necho \"$0\" >> '" + dir + "/calls.log'\nprintf '%s\\n' '" +
                            version + "'\n");
  return path;
}

// A log that cannot be read counts as zero calls, the normal state before a first run. The count
// is per directory: two fakes in one directory would add up.
int CallCount(const std::string& dir) {
  auto log = ReadFile(JoinPath(dir, "calls.log"));
  return log ? static_cast<int>(SplitLines(*log).size()) : 0;
}

// Sets up a carried copy at `path`: optional LICENSE and checksum file.
void Carry(const std::string& path, const std::string& version, bool license, bool checksum,
           bool tamper = false) {
  // A failing ASSERT below returns only from this helper; the calling test is marked as failed but
  // carries on.
  FakeTmux(path, version);
  if (license) {
    ASSERT_TRUE(WriteFileAtomic(JoinPath(DirName(path), "LICENSE"), "ISC").has_value());
  }
  if (checksum) {
    auto run =
        tiderun::Run(Context::Background(), Command{.path = "/usr/bin/sha256sum", .args = {path}});
    ASSERT_TRUE(run && run->Success());
    // The whole sha256sum output, digest and file name, can be stored because the checker reads
    // just the first word.
    ASSERT_TRUE(WriteFileAtomic(path + ".sha256", run->out).has_value());
  }
  // Must follow the checksum step, so that the stored digest describes the old bytes. The added
  // line is a shell comment and the mode stays 0755, so the script would still run and the digest
  // alone can refuse it; without the execute bits it would be skipped silently instead.
  if (tamper) {
    auto data = ReadFile(path);
    ASSERT_TRUE(WriteFileAtomic(path, *data + "# changed\n", 0755).has_value());
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Options that see only what the test puts into the temporary directory.
  DiscoveryOptions Options() {
    DiscoveryOptions o;
    o.system_paths = {dir_.Join("homebrew/tmux"), dir_.Join("local/tmux"), dir_.Join("usr/tmux")};
    o.search_path = dir_.Join("pathdir");
    // Laid out like the application bundle: going up one level and into Resources/tmux leads to
    // Bundled(), while the directory itself holds BesideExe().
    o.executable_dir = dir_.Join("App/Contents/Helpers");
    return o;
  }
  std::string Bundled() { return dir_.Join("App/Contents/Resources/tmux/tmux"); }
  std::string BesideExe() { return dir_.Join("App/Contents/Helpers/tmux"); }
  Result<Runtime> Find(const DiscoveryOptions& o) { return Discover(Context::Background(), o); }

  TempDir dir_;
};

TEST_F(DiscoveryTest, CandidatesAreTriedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fakes;  // path under dir, version
    std::string tmux_env;                                    // under dir when not empty
    std::string want_path;
    std::string want_source;
  };
  // In "old system skipped for newer", homebrew/tmux answers 2.9, whose major 2 is below 3, so a
  // failure is recorded and the search moves on. Then usr/tmux answers 3.0 and wins, and the
  // earlier failure is dropped.
  const std::vector<Case> cases = {
      {"environment first",
       {{"env/tmux", "tmux 3.3a"}, {"usr/tmux", "tmux 3.3a"}},
       "env/tmux",
       "env/tmux",
       "environment"},
      {"system order",
       {{"local/tmux", "tmux 3.1"}, {"usr/tmux", "tmux 3.3a"}},
       "",
       "local/tmux",
       "system"},
      {"old system skipped for newer",
       {{"homebrew/tmux", "tmux 2.9"}, {"usr/tmux", "tmux 3.0"}},
       "",
       "usr/tmux",
       "system"},
      {"search path after system", {{"pathdir/tmux", "tmux 3.2"}}, "", "pathdir/tmux", "path"},
      {"system before search path",
       {{"pathdir/tmux", "tmux 3.2"}, {"usr/tmux", "tmux 3.4"}},
       "",
       "usr/tmux",
       "system"},
      {"missing environment path skipped",
       {{"usr/tmux", "tmux 3.3a"}},
       "env/none",
       "usr/tmux",
       "system"},
      {"major above 3", {{"usr/tmux", "tmux 10.0"}}, "", "usr/tmux", "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // executable_dir stays empty, so no carried copy can take part in these cases.
    DiscoveryOptions o;
    o.system_paths = {dir.Join("homebrew/tmux"), dir.Join("local/tmux"), dir.Join("usr/tmux")};
    o.search_path = dir.Join("pathdir");
    if (!c.tmux_env.empty()) o.tmux_env = dir.Join(c.tmux_env);
    for (const auto& [path, version] : c.fakes) FakeTmux(dir.Join(path), version);
    auto found = Discover(Context::Background(), o);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->Path, dir.Join(c.want_path));
    EXPECT_EQ(found->Source, c.want_source);
    EXPECT_FALSE(found->Version.empty());
  }
}

TEST_F(DiscoveryTest, OnlyTooOldSystemTmuxNamesIt) {
  auto o = Options();
  // The other system paths and the search path hold nothing, so they must not appear in the
  // message.
  FakeTmux(dir_.Join("usr/tmux"), "tmux 2.9");
  auto found = Find(o);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), std::string(kNoneCompatible) + dir_.Join("usr/tmux") +
                                      ": tmux 2.9 is older than tmux 3.0");
}

TEST_F(DiscoveryTest, FailuresAreJoinedInOrder) {
  auto o = Options();
  // This fake exits 0, but "next" stands where the pattern wants digits, so the probe rejects the
  // text before any version is compared.
  o.tmux_env = FakeTmux(dir_.Join("env/tmux"), "tmux next-3.4");
  FakeTmux(dir_.Join("local/tmux"), "tmux 2.9");
  ASSERT_TRUE(SecureMkdirAll(dir_.Join("usr")).has_value());
  // The output of a failed probe is not reported, so "broken" must be absent from the message and
  // only the exit status shows.
  WriteExecutable(dir_.Join("usr/tmux"), "#!/bin/sh\necho broken >&2\nexit 1\n");
  auto found = Find(o);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(),
            std::string(kNoneCompatible) + dir_.Join("env/tmux") +
                ": unrecognized version output \"tmux next-3.4\"; " + dir_.Join("local/tmux") +
                ": tmux 2.9 is older than tmux 3.0; " + dir_.Join("usr/tmux") +
                ": version probe failed: exit status 1");
}

TEST_F(DiscoveryTest, NothingAnywhere) {
  auto o = Options();
  // A file that is not executable, and a directory named tmux, are no candidates.
  ASSERT_TRUE(SecureMkdirAll(dir_.Join("usr")).has_value());
  ASSERT_TRUE(
      WriteFileAtomic(dir_.Join("usr/tmux"), "#!/bin/sh\necho tmux 3.3a\n", 0644).has_value());
  ASSERT_TRUE(SecureMkdirAll(dir_.Join("local/tmux")).has_value());
  auto found = Find(o);
  ASSERT_FALSE(found.has_value());
  // Getting this text rather than the other one shows that skipped files leave no recorded
  // failure.
  EXPECT_EQ(found.error().text(), kNotFound);

  o.executable_dir.clear();
  o.search_path.reset();
  found = Find(o);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), kNotFound);
}

TEST_F(DiscoveryTest, SamePathIsTriedOnceUnderItsFirstSource) {
  auto o = Options();
  FakeTmux(dir_.Join("usr/tmux"), "tmux 2.9");
  o.tmux_env = dir_.Join("usr/./tmux");  // the same file, spelled differently
  o.search_path = dir_.Join("usr");      // and found again on the search path
  auto found = Find(o);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), std::string(kNoneCompatible) + dir_.Join("usr/tmux") +
                                      ": tmux 2.9 is older than tmux 3.0");
  // The environment, system and search-path candidates all become the same absolute path, and the
  // set of tried paths lets only the first through: one probe and one failure entry.
  EXPECT_EQ(CallCount(dir_.Join("usr")), 1);

  // With a usable version at the same path, the source label must come from the candidate that was
  // listed first.
  FakeTmux(dir_.Join("usr/tmux"), "tmux 3.3a");
  found = Find(o);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Source, "environment");
  EXPECT_EQ(found->Path, dir_.Join("usr/tmux"));
}

TEST_F(DiscoveryTest, BundledOnlySwitch) {
  struct Case {
    std::string value;
    bool bundled_only;
  };
  // The value is compared with "1" as it stands, without trimming, so " 1" leaves the switch off.
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"true", false},
                                         {"yes", false},
                                         {"0", false},
                                         {" 1", false},
                                         {"", false}}) {
    SCOPED_TRACE("TIDERUN_TMUX_BUNDLED_ONLY=" + c.value);
    TempDir dir;
    DiscoveryOptions o;
    o.system_paths = {FakeTmux(dir.Join("usr/tmux"), "tmux 3.3a")};
    o.tmux_env = FakeTmux(dir.Join("env/tmux"), "tmux 3.3a");
    o.search_path = dir.Join("usr");
    o.executable_dir = dir.Join("App/Contents/Helpers");
    o.bundled_only_env = c.value;
    FakeTmux(dir.Join("App/Contents/Helpers/tmux"), "tmux 3.3a");  // no LICENSE beside it
    auto found = Discover(Context::Background(), o);
    if (c.bundled_only) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text(), std::string(kNoneCompatible) +
                                          dir.Join("App/Contents/Helpers/tmux") +
                                          ": bundled tmux license file is missing");
      // Zero calls show that the usable system and environment copies were left out, not probed
      // and then passed over.
      EXPECT_EQ(CallCount(dir.Join("usr")), 0);
      EXPECT_EQ(CallCount(dir.Join("env")), 0);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(found->Source, "environment");
    }
  }
}

TEST_F(DiscoveryTest, CarriedCopyChecks) {
  struct Case {
    const char* name;
    bool license, checksum, tamper;
    std::string want_error;  // empty: accepted
  };
  // The "no license" case carries a valid checksum, which shows that the missing license is enough
  // to refuse the copy.
  const std::vector<Case> cases = {
      {"accepted", true, true, false, ""},
      {"no license", false, true, false, "bundled tmux license file is missing"},
      {"no checksum", true, false, false,
       "bundled tmux signature verification failed: read checksum file tmux.sha256: "},
      {"changed after signing", true, true, true,
       "bundled tmux signature verification failed: tmux: checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DiscoveryOptions o;
    o.system_paths = {};
    // Helpers is never created here. The carried copy is still found because the ".." is resolved
    // in the path text before the file is looked up.
    o.executable_dir = dir.Join("App/Contents/Helpers");
    o.bundled_only_env = "1";
    std::string path = dir.Join("App/Contents/Resources/tmux/tmux");
    Carry(path, "tmux 3.3a", c.license, c.checksum, c.tamper);
    auto found = Discover(Context::Background(), o);
    if (c.want_error.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(found->Path, path);
      EXPECT_EQ(found->Source, "bundled");
      EXPECT_EQ(found->Version, "tmux 3.3a");
      continue;
    }
    ASSERT_FALSE(found.has_value());
    // Only the start is compared, because the "no checksum" text ends with the cause reported by
    // the failed read.
    EXPECT_TRUE(
        StartsWith(found.error().text(), std::string(kNoneCompatible) + path + ": " + c.want_error))
        << found.error().text();
    // A refused copy is never run.
    EXPECT_EQ(CallCount(DirName(path)), 0);
  }
}

TEST_F(DiscoveryTest, CarriedCopyComesLastAndFallsBackBesideExecutable) {
  auto o = Options();
  Carry(BesideExe(), "tmux 3.3a", true, true);
  FakeTmux(dir_.Join("usr/tmux"), "tmux 3.2a");
  auto found = Find(o);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Source, "system");

  // The system copy is now too old, and nothing exists at Bundled(), so the search reaches the
  // copy beside the executable.
  FakeTmux(dir_.Join("usr/tmux"), "tmux 2.8");
  found = Find(o);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->Path, BesideExe());
  EXPECT_EQ(found->Source, "bundled");
}

TEST_F(DiscoveryTest, EndedContextFailsProbesAtOnce) {
  auto o = Options();
  FakeTmux(dir_.Join("usr/tmux"), "tmux 3.3a");
  // A zero timeout has already run out when discovery starts. The file checks still take place, so
  // the candidate is found, but its probe fails before the script is started.
  Context ctx = Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  auto found = Discover(ctx, o);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), std::string(kNoneCompatible) + dir_.Join("usr/tmux") +
                                      ": version probe failed: context deadline exceeded");
  EXPECT_EQ(CallCount(dir_.Join("usr")), 0);
}

TEST_F(DiscoveryTest, ProbeIsKilledAfterItsLimit) {
  testing::FakeRunner runner;
  // The fake returns at once, claiming a timeout and signal 9. The 3-second context has not really
  // ended, so the error is the run's own description and not "context deadline exceeded".
  runner.answer = [](const Command&) {
    RunResult r;
    r.timed_out = true;
    r.term_signal = 9;
    return r;
  };
  auto version = ProbeVersion(Context::Background(), runner, "/opt/tmux");
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().text(), "version probe failed: signal: killed");
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].args, std::vector<std::string>{"-V"});
  EXPECT_TRUE(runner.commands[0].combine_output);
}

TEST(VersionTest, Compatible) {
  struct Case {
    const char* text;
    bool compatible;
  };
  // "tmux 3" lacks the dot and minor number, and "tmux3.3" lacks the white space. The 20-digit
  // major overflows an int, which counts as newer than 3. The pattern may match anywhere in the
  // text, so leading words do no harm.
  for (const auto& c : std::vector<Case>{{"tmux 3.3a", true},
                                         {"tmux 3.0", true},
                                         {"tmux 3.0a", true},
                                         {"tmux  4.1", true},
                                         {"tmux\t3.2", true},
                                         {"tmux 12.0", true},
                                         {"tmux 99999999999999999999.0", true},
                                         {"tmux 2.9", false},
                                         {"tmux 2.9a", false},
                                         {"tmux 1.8", false},
                                         {"tmux next-3.4", false},
                                         {"tmux 3", false},
                                         {"tmux3.3", false},
                                         {"", false},
                                         {"something else, then tmux 3.1", true}}) {
    EXPECT_EQ(CompatibleVersion(c.text), c.compatible) << c.text;
  }
}

TEST(VersionTest, RealEnvironmentFindsInstalledTmux) {
  // The 5 seconds cover the whole search, while each probe keeps its own limit of 3.
  auto found = Discover(Context::Background().WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(StartsWith(found->Version, "tmux ")) << found->Version;
  EXPECT_EQ(found->Path[0], '/');
}

}  // namespace
}  // namespace tiderun::tmux
