#include "host/core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tiderun {
namespace {

mode_t ModeOf(const std::string& path) {
  // lstat reports the entry itself, so a link would show its own mode and not that of its target.
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SecureMkdirAll, CreatesNarrowsAndRefuses) {
  TempDir dir;
  std::string nested = dir.Join("a/b/c");
  ASSERT_TRUE(SecureMkdirAll(nested));
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);

  std::string wide = dir.Join("wide");
  ASSERT_EQ(mkdir(wide.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask. Under umask 077 the directory would already be 0700 and
  // there would be nothing to narrow.
  chmod(wide.c_str(), 0755);
  ASSERT_TRUE(SecureMkdirAll(wide));
  EXPECT_EQ(ModeOf(wide), 0700u);

  std::string link = dir.Join("link");
  // The link leads to a directory that passes on its own, so only the link can be the reason for
  // the refusal.
  ASSERT_EQ(symlink(nested.c_str(), link.c_str()), 0);
  auto st = SecureMkdirAll(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "private path is not a real directory: " + link);

  std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  EXPECT_EQ(SecureMkdirAll(file).error().text(), "private path is not a real directory: " + file);
  // Here the file is a parent, not the final path, so MkdirAll stops with ENOTDIR and the error
  // comes from the create step.
  auto under_file = SecureMkdirAll(dir.Join("file/sub"));
  ASSERT_FALSE(under_file);
  // rfind with position 0 matches only at the start, which leaves the system's own message after
  // the prefix unchecked.
  EXPECT_EQ(under_file.error().text().rfind("create private directory " + dir.Join("file/sub"), 0), 0u);
}

TEST(WriteFileAtomic, ReplacesWithPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  // Two writes leave one entry, the target itself; a leftover temporary file would make it more.
  EXPECT_EQ(entries, 1);
  // A failed rename (the target is a directory) removes the temporary file.
  std::string blocked = dir.Join("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(blocked, "data"));
  entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  // The two entries are state.json and blocked; the scan is not recursive, so blocked/x is not
  // counted.
  EXPECT_EQ(entries, 2);
  auto missing = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(Paths, CleanJoinAndAbs) {
  // In "a/./b/../c/" the "." is skipped, ".." removes b, and the trailing slash adds no element,
  // which leaves "a/c".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},        {"/", "/"},           {"a/./b/../c/", "a/c"}, {"//x//y/", "/x/y"},
               {"/../a", "/a"},  {"../../a", "../../a"}, {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/root", "tmux", "tiderun.sock"), "/root/tmux/tiderun.sock");
  EXPECT_EQ(DirName("/root/tmux/tiderun.sock"), "/root/tmux");
  EXPECT_EQ(BaseName("/root/metadata.json"), "metadata.json");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "x/.." cancels as text, so no directory x has to exist.
  EXPECT_EQ(*AbsPath("x/../state"), JoinPath(cwd, "state"));
}

}  // namespace
}  // namespace tiderun
