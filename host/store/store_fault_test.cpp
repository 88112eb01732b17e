// Faults around the metadata file: a writer killed at random moments while
// it renames and creates, and a state root whose disk is full.
//
// TIDERUN_SOAK_KILLS sets the number of kills (default 40; the soak run uses
// 1000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/files.h"
#include "host/store/store.h"

namespace tiderun::store {
namespace {

int SoakKills() {
  const char* text = std::getenv("TIDERUN_SOAK_KILLS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 40;
}

// One acknowledgement from the writer: the session and the display name it
// now has on disk ("n<counter>"). Fixed size, so a pipe write is atomic.
struct Ack {
  char session_id[40];
  uint64_t counter;
};

// Counters start at `base`, above every earlier round's, so names on disk
// compare across rounds.
[[noreturn]] void Writer(const std::string& path, int ack_fd, unsigned seed, uint64_t base) {
  auto opened = Store::Open(path);
  if (!opened) _exit(2);
  Store& store = **opened;
  std::mt19937 rng(seed);
  for (uint64_t counter = base;; ++counter) {
    auto sessions = store.List();
    model::TerminalSession s;
    if (sessions.size() < 12 && rng() % 4 == 0) {
      auto created = store.CreateStarting("com.apple.Terminal");
      if (!created) _exit(3);
      s = *created;
      s.LifecycleState = "active";  // never pruned
    } else {
      if (sessions.empty()) continue;
      s = sessions[rng() % sessions.size()];
    }
    s.DisplayName = "n" + std::to_string(counter);
    if (!store.Update(s)) _exit(4);
    // Acknowledged only once Update has returned: this change must survive.
    Ack ack{};
    std::snprintf(ack.session_id, sizeof ack.session_id, "%s", s.SessionID.c_str());
    ack.counter = counter;
    if (write(ack_fd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) _exit(5);
  }
}

TEST(StoreFaultTest, KilledWriterLosesNoAcknowledgedChange) {
  TempDir dir;
  const std::string path = dir.Join("metadata.json");
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);

  // The newest acknowledged name of every session; must never go backwards.
  std::map<std::string, uint64_t> acknowledged;
  uint64_t acks_total = 0;
  const int kills = SoakKills();
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int acks[2];
    ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      Writer(path, acks[1], seed + static_cast<unsigned>(round),
             (static_cast<uint64_t>(round) + 1) * 1000000000ull);
    }
    close(acks[1]);
    // The first acknowledgement shows the writer is past Open and saving;
    // the kill then lands somewhere in the saves that follow.
    Ack ack;
    ASSERT_EQ(read(acks[0], &ack, sizeof ack), static_cast<ssize_t>(sizeof ack))
        << "the writer never saved";
    acknowledged[ack.session_id] = ack.counter;
    ++acks_total;
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (read(acks[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) {
      acknowledged[ack.session_id] = ack.counter;
      ++acks_total;
    }
    close(acks[0]);

    auto store = Store::Open(path);
    ASSERT_TRUE(store) << "metadata.json does not load: " << store.error().text();
    for (const auto& [id, counter] : acknowledged) {
      auto s = (*store)->Get(id);
      ASSERT_TRUE(s) << "acknowledged session " << id << " is lost";
      ASSERT_TRUE(s->DisplayName.starts_with("n")) << s->DisplayName;
      EXPECT_GE(std::stoull(s->DisplayName.substr(1)), counter)
          << "acknowledged rename of " << id << " is lost";
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("acknowledged_changes", static_cast<int>(acks_total));
  std::printf("[ figures  ] %d kills, %llu acknowledged changes, 0 lost\n", kills,
              static_cast<unsigned long long>(acks_total));
  EXPECT_GT(acks_total, 0u);
}

// A state root on a full disk: every save fails with the cause, the file on
// disk keeps its last complete image, no temporary is left, and once space
// is back saving works again.
TEST(StoreFaultTest, FullDiskFailsClearlyAndWritesNothingHalf) {
  TempDir dir;
  const std::string mount_point = dir.Join("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const std::string path = mount_point + "/metadata.json";
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().text();
  auto first = (*store)->CreateStarting("com.apple.Terminal");
  ASSERT_TRUE(first) << first.error().text();
  auto before = ReadFile(path);
  ASSERT_TRUE(before);

  // Fill the disk to the last byte.
  const std::string filler = mount_point + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);

  auto failed = (*store)->CreateStarting("com.apple.Terminal");
  ASSERT_FALSE(failed) << "a save on a full disk reported success";
  EXPECT_NE(failed.error().text().find("No space left on device"), std::string::npos)
      << failed.error().text();
  auto renamed = *first;
  renamed.DisplayName = "renamed";
  auto update = (*store)->Update(renamed);
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().text().find("No space left on device"), std::string::npos)
      << update.error().text();

  // The file is the last complete image and nothing else was left behind.
  auto after = ReadFile(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  for (const auto& entry : std::filesystem::directory_iterator(mount_point)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "metadata.json" || name == "filler") << "left behind: " << name;
  }
  auto reloaded = Store::Open(path);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ((*reloaded)->List().size(), 1u);
  reloaded->reset();

  // Space comes back: the next save works and carries the rename.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  auto again = (*store)->Update(renamed);
  ASSERT_TRUE(again) << again.error().text();
  auto final_store = Store::Open(path);
  ASSERT_TRUE(final_store);
  auto got = (*final_store)->Get(first->SessionID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DisplayName, "renamed");
}

}  // namespace
}  // namespace tiderun::store
