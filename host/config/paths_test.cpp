#include "host/config/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "testing/env.h"

namespace tiderun::config {
namespace {

using tiderun::testing::ScopedEnv;

TEST(DefaultPaths, RootRules) {
  TempDir home;
  char cwd[4096];
  // A relative state root is expected to resolve against the working directory, so the wanted path
  // is built from it.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* name;
    const char* state_root;
    const char* xdg;
    std::string want;
  } cases[] = {
      {"explicit root", "/srv/x/../state/", nullptr, "/srv/state"},
      {"relative root", "rel/state", nullptr, JoinPath(cwd, "rel/state")},
      {"xdg state home", "", "/xdg", "/xdg/Tiderun"},
      {"relative xdg ignored", nullptr, "rel", home.Join(".local/state/Tiderun")},
      {"home fallback", nullptr, nullptr, home.Join(".local/state/Tiderun")},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that one case's variables are put back before the next case
    // starts.
    ScopedEnv env;
    env.Set("HOME", home.path().c_str());
    env.Set("TIDERUN_STATE_ROOT", c.state_root);
    env.Set("XDG_STATE_HOME", c.xdg);
    auto paths = DefaultPaths();
    ASSERT_TRUE(paths) << c.name;
    EXPECT_EQ(paths->Root, c.want) << c.name;
    EXPECT_EQ(paths->Socket, c.want + "/tiderun.sock") << c.name;
    EXPECT_EQ(paths->TmuxSocket, c.want + "/tmux/tiderun.sock") << c.name;
    EXPECT_EQ(paths->StateFile, c.want + "/metadata.json") << c.name;
    EXPECT_EQ(paths->LockFile, c.want + "/host.lock") << c.name;
    EXPECT_EQ(paths->PairingKeys, c.want + "/pairing-keys.json") << c.name;
  }
}

TEST(Paths, EnsureSecuresRootAndTmuxDirectory) {
  TempDir dir;
  Paths paths = PathsForRoot(dir.Join("state"));
  ASSERT_EQ(mkdir(paths.Root.c_str(), 0755), 0);
  // The umask can reduce the mode given to mkdir; chmod makes it exactly 0755, so the 0700 seen
  // below must come from Ensure.
  chmod(paths.Root.c_str(), 0755);
  ASSERT_TRUE(paths.Ensure());
  struct stat st;
  ASSERT_EQ(stat(paths.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((paths.Root + "/tmux").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Paths linked = PathsForRoot(dir.Join("linked"));
  // The link leads to a directory that Ensure has just brought to 0700, so the refusal is about
  // the link itself.
  ASSERT_EQ(symlink(paths.Root.c_str(), linked.Root.c_str()), 0);
  auto refused = linked.Ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "private path is not a real directory: " + linked.Root);
}

TEST(Lock, SecondHolderIsRefusedUntilClose) {
  TempDir dir;
  std::string path = dir.Join("host.lock");
  auto first = AcquireLock(path);
  ASSERT_TRUE(first) << first.error().text();
  // A flock belongs to the open file description, not to the process, so a second open here
  // conflicts just as another daemon's would.
  auto second = AcquireLock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "another Lumenfold Host is already running: Resource temporarily unavailable");
  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(first->Close());  // nothing to do the second time
  auto third = AcquireLock(path);
  EXPECT_TRUE(third);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tiderun::config
