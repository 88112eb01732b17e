/*
 * Runs the file helpers against real directories, links and FIFOs inside a TempDir, and the path
 * helpers against tables of text. The directory and write tests check modes and leftover entries
 * as well as results, since a call could succeed and still leave a wide mode or a stray temporary
 * file. Error texts are compared in full where the helper words them itself.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tiderun {
namespace {

// Uses lstat, so a link would report its own mode and not its target's.
mode_t ModeOf(const std::string& path) {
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
  // mkdir's mode is subject to the umask; chmod makes sure the directory really starts out wider
  // than 0700.
  chmod(wide.c_str(), 0755);
  ASSERT_TRUE(SecureMkdirAll(wide));
  EXPECT_EQ(ModeOf(wide), 0700u);

  std::string link = dir.Join("link");
  ASSERT_EQ(symlink(nested.c_str(), link.c_str()), 0);
  auto st = SecureMkdirAll(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "private path is not a real directory: " + link);

  std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  EXPECT_EQ(SecureMkdirAll(file).error().text(), "private path is not a real directory: " + file);
  // Here the file is a parent, so creation itself fails, unlike the case above where the final
  // path is judged afterwards.
  auto under_file = SecureMkdirAll(dir.Join("file/sub"));
  ASSERT_FALSE(under_file);
  // rfind with position 0 is a prefix test; the system's message for the errno follows the prefix.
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
  // Two writes leave just state.json, so neither temporary file remained.
  EXPECT_EQ(entries, 1);
  // A failed rename (the target is a directory) removes the temporary file.
  std::string blocked = dir.Join("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(blocked, "data"));
  entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  // state.json and blocked; the directory x lies inside blocked and is not counted, as the
  // iterator does not recurse.
  EXPECT_EQ(entries, 2);
  auto missing = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(SecureMkdirAll, RefusesADirectoryOfAnotherUser) {
  // Only a privileged process can change a directory's owner, so other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  std::string foreign = dir.Join("foreign");
  ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0777), 0);
  // The test runs with effective uid 0 here, so any other owner counts as foreign.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  auto st = SecureMkdirAll(foreign);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "private directory is not owned by the current user: " + foreign);
  // An unchanged 0777 shows that the refusal came before the chmod.
  EXPECT_EQ(ModeOf(foreign), 0777u);  // left as it is
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileAtomic(file, "content"));
  std::string fifo = dir.Join("fifo");
  // Nothing opens this FIFO for writing, so a blocking open would hang the test instead of failing
  // it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.Join("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // Following links must not get round the file type check: the link resolves to the FIFO and is
  // refused, with the link's path in the error.
  std::string fifo_link = dir.Join("fifo-link");
  ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
  struct Case {
    std::string path;
    bool follow;
    std::string want, error;
  } cases[] = {
      {file, true, "content", ""},
      {file, false, "content", ""},
      {link, true, "content", ""},
      {link, false, "", link + " is a symbolic link"},
      {fifo, true, "", fifo + " is not a regular file"},
      {fifo_link, true, "", fifo_link + " is not a regular file"},
      {dir.path(), true, "", dir.path() + " is not a regular file"},
      {"/dev/null", true, "", "/dev/null is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " following links" : ""));
    auto got = ReadFile(c.path, c.follow);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Paths, CleanJoinAndAbs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},        {"/", "/"},           {"a/./b/../c/", "a/c"}, {"//x//y/", "/x/y"},
               {"/../a", "/a"},  {"../../a", "../../a"}, {"a/..", "."}};
  // For "a/./b/../c/", "." is skipped, ".." removes b, and the trailing slash adds nothing,
  // leaving "a/c".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/root", "tmux", "tiderun.sock"), "/root/tmux/tiderun.sock");
  EXPECT_EQ(DirName("/root/tmux/tiderun.sock"), "/root/tmux");
  EXPECT_EQ(BaseName("/root/metadata.json"), "metadata.json");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // x need not exist, because ".." is resolved in the text.
  EXPECT_EQ(*AbsPath("x/../state"), JoinPath(cwd, "state"));
}

}  // namespace
}  // namespace tiderun
