/*
 * Drives Store against real files in a temporary directory and judges it both by what its calls
 * return and by the bytes, mode and record order found on disk. Small helpers build records and
 * metadata text, read results back and list leftover temporaries; the fixture supplies the
 * directory, a fake clock and a checked Open. A typical test writes a prepared file or makes one
 * through the store, acts, then drops the store and opens the path again to see what was really
 * saved. The closing tests add threads and a forked writer that gets killed.
 */
#include "host/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "host/model/names.h"
#include "host/model/records.h"
#include "testing/wait.h"

namespace tiderun::store {
namespace {

using model::TerminalSession;

bool IsLowerHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "%08x-%04x-%04x-%04x-%012x" with version 4 and variant binary 10.
// (Checked by hand: std::regex trips g++ 12's uninitialised-use warning under
// the sanitizers.)
bool IsUUIDv4(std::string_view id) {
  // The length and the four fixed dash positions are checked first, so the indexing here stays in
  // range: the size test short-circuits the rest for shorter text.
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') {
    return false;
  }
  std::string digits;
  for (char c : id) {
    if (c != '-') digits += c;
  }
  // With the dashes gone, index 12 is the first digit of the third group (8 + 4) and index 16 the
  // first of the fourth (8 + 4 + 4). Requiring 32 digits also rejects an extra dash inside a
  // group, since 36 characters less four dashes leave exactly 32.
  return IsLowerHex(digits) && digits.size() == 32 && digits[12] == '4' &&
         std::string_view("89ab").find(digits[16]) != std::string_view::npos;
}

// Builds a complete record with fixed filler, so a test names only what it varies. Both times take
// `created`, which is what List and the pruning sort by.
TerminalSession Rec(std::string id, std::string name, std::string state, int64_t created) {
  TerminalSession s;
  s.SessionID = std::move(id);
  s.DisplayName = std::move(name);
  s.Version = 1;
  s.MacDeviceID = "dev";
  s.TmuxSessionName = "tr_" + std::string(32, 'a');
  s.TerminalBundleID = "com.example.term";
  s.AgentID = "generic";
  s.LifecycleState = std::move(state);
  s.ActivityState = "unknown";
  s.CreatedAtMs = created;
  s.UpdatedAtMs = created;
  return s;
}

// Builds the text in the same layout a save produces: two-space indent and a final line feed. It
// leaves out defaultTerminalBundleId, as a save does when none is set. The schema is a parameter
// so that a refused version can carry otherwise valid records.
std::string ImageText(const std::vector<TerminalSession>& sessions, int schema = 1) {
  Json j = Json::object();
  j["schemaVersion"] = schema;
  j["macDeviceId"] = "11111111-2222-4333-8444-555555555555";
  Json list = Json::array();
  for (const auto& s : sessions) list.push_back(model::ToJson(s));
  j["sessions"] = list;
  return DumpJsonIndented(j, 2) + "\n";
}

// The ASSERT returns from this helper only, so a failed write marks the test as failed but the
// caller runs on.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good());
}

// A failed read is recorded as a test failure and gives empty text, so the caller's own comparison
// still runs. The error text is evaluated only when the expectation fails.
std::string ReadText(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

// Matches on the prefix alone, which is wider than the names Open sweeps. It therefore also
// reports a file such as ".metadata-old.tmp" that Open leaves in place.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".metadata-")) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<TerminalSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.SessionID);
  return out;
}

// The session ids in the order the file holds them.
std::vector<std::string> FileOrder(const std::string& path) {
  // Goes to the file itself because List sorts by creation time and would hide the order in which
  // records are stored.
  auto j = ParseJson(ReadText(path));
  EXPECT_TRUE(j.has_value());
  std::vector<std::string> out;
  for (const auto& s : (*j)["sessions"]) out.push_back(s["sessionId"].get<std::string>());
  return out;
}

// Gives each test its own directory and a clock it can predict. The options capture `this`, so a
// store opened with them must not outlive the fixture; the tests keep theirs as locals, which are
// gone before it is destroyed.
class StoreTest : public ::testing::Test {
 protected:
  // A clock that ticks one millisecond per reading, so creation order is
  // exactly the order of the calls.
  Store::Options Opts() {
    Store::Options o;
    // The first reading gives 1001, and afterwards clock_ equals the latest reading, which lets
    // tests compare timestamps with it directly. The counter is not atomic, so the concurrent test
    // depends on the store reading its clock only while holding its mutex.
    o.now_ms = [this] { return ++clock_; };
    return o;
  }
  // Returns null after recording the failure, because ASSERT cannot be used in a function that
  // returns a value. Callers therefore check the pointer before they use it.
  std::unique_ptr<Store> OpenOK() {
    auto s = Store::Open(path_, Opts());
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string path_ = dir_.Join("metadata.json");
  int64_t clock_ = 1000;
};

TEST_F(StoreTest, MissingFileGivesNewDeviceIdAndPrivateFile) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  std::string id = store->MacDeviceID();
  EXPECT_TRUE(IsUUIDv4(id)) << id;
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(store->DefaultTerminal(), "");

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Compares every byte, which fixes the key order, the indent and the final line feed, and shows
  // that an unset default terminal has no key at all.
  EXPECT_EQ(ReadText(path_), "{\n  \"schemaVersion\": 1,\n  \"macDeviceId\": \"" + id +
                                 "\",\n  \"sessions\": []\n}\n");

  // The identifier is made once and kept.
  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MacDeviceID(), id);
}

TEST_F(StoreTest, UnchangedFileIsNotRewrittenButSecured) {
  // Compact text with an interleaved order: Open must neither reformat it nor
  // reorder the records when it has nothing to change.
  std::vector<TerminalSession> recs = {Rec("a", "Terminal 1", "ended", 5),
                                       Rec("b", "Terminal 2", "active", 1),
                                       Rec("c", "Terminal 3", "starting", 9)};
  Json j = ParseJson(ImageText(recs)).value();
  // Saves write indented text, so a single save during Open would be visible as a change from this
  // compact form.
  std::string compact = DumpJson(j);
  WriteText(path_, compact);
  // Starts with a mode that others can read. Open must tighten it to 0600 even though it saves
  // nothing here, so the mode cannot come from a new file.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);

  auto store = OpenOK();
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadText(path_), compact);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(store->MacDeviceID(), "11111111-2222-4333-8444-555555555555");
  // List sorts by creation time (9, 5, 1) while the file keeps a, b, c: the sorting applies to the
  // copies handed out and does not reach the disk.
  EXPECT_EQ(Ids(store->List()), (std::vector<std::string>{"c", "a", "b"}));
  auto got = store->Get("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, recs[1]);
}

TEST_F(StoreTest, RefusedFilesAreLeftUnchanged) {
  std::string valid = ImageText({Rec("a", "Terminal 1", "active", 1)});
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;
  };
  // Each text fails at a different stage: the version check, the JSON parser, the shape of the
  // list or of a record, and the nesting limit. A missing schemaVersion counts as version 0 and is
  // refused like any other wrong version. The deep case must end in an ordinary error and not
  // exhaust the stack.
  const Case cases[] = {
      {"schema 2", ImageText({Rec("a", "Terminal 1", "active", 1)}, 2),
       "unsupported metadata schema version 2"},
      {"schema missing", "{\"sessions\": []}\n", "unsupported metadata schema version 0"},
      {"truncated", valid.substr(0, valid.size() / 2), "decode metadata: "},
      {"not JSON", "schemaVersion=1\n", "decode metadata: "},
      {"empty", "", "decode metadata: "},
      {"sessions not a list", "{\"schemaVersion\": 1, \"sessions\": {}}", "decode metadata: "},
      {"record of wrong shape", "{\"schemaVersion\": 1, \"sessions\": [{\"version\": \"x\"}]}",
       "decode metadata: "},
      {"nested 50000 deep",
       "{\"schemaVersion\": 1, \"sessions\": [" + std::string(50000, '[') + std::string(50000, ']') +
           "]}",
       "decode metadata: json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path_, c.text);
    auto store = Store::Open(path_, Opts());
    ASSERT_FALSE(store.has_value());
    // An expected text ending in ": " is only a prefix, since the parser's own wording follows it.
    // The others must match in full.
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_TRUE(store.error().text().starts_with(c.error_prefix)) << store.error().text();
    } else {
      EXPECT_EQ(store.error().text(), c.error_prefix);
    }
    EXPECT_EQ(ReadText(path_), c.text);
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }
}

TEST_F(StoreTest, WhatIsNotARegularFileIsRefusedUntouched) {
  // A FIFO in the file's place: opening it for reading must not wait for a
  // writer. Should it wait, a writer turns up after a while so the test fails
  // instead of hanging.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  std::atomic<bool> returned{false};
  // When Open returns promptly the wait ends early, and the non-blocking open for writing fails at
  // once because the FIFO has no reader. When Open is stuck, that same open succeeds after three
  // seconds and releases it.
  std::thread unblock([&returned, path = path_] {
    tiderun::testing::WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(3000));
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  auto from_fifo = Store::Open(path_, Opts());
  returned = true;
  // Joined before the first assertion that can return, because destroying a thread that is still
  // joinable ends the whole process.
  unblock.join();
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error().text(), "read metadata: " + path_ + " is not a regular file");
  ASSERT_EQ(unlink(path_.c_str()), 0);

  // A link is never followed, not even to change the mode of its target.
  std::string target = dir_.Join("elsewhere.json");
  // The target is a valid image, so following the link would make Open succeed and change the mode
  // to 0600. The unchanged 0644 and the untouched text show that neither happened.
  WriteText(target, ImageText({}));
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  auto from_link = Store::Open(path_, Opts());
  ASSERT_FALSE(from_link.has_value());
  EXPECT_EQ(from_link.error().text(), "read metadata: " + path_ + " is a symbolic link");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadText(target), ImageText({}));
}

TEST_F(StoreTest, OpenSweepsStaleTemporaries) {
  // Creates a file and moves its times back. The age is taken from the real system clock, although
  // the store under test runs on the fixture's fake one. With a limit of 60 seconds, one hour is
  // stale and five seconds is not.
  auto age = [&](const std::string& name, std::chrono::seconds by) {
    std::string path = dir_.Join(name);
    WriteText(path, "{");
    auto when = std::chrono::system_clock::now() - by;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  age(".metadata-AbC123.tmp", std::chrono::hours(1));    // left by a killed save
  age(".metadata-zz9zz9.tmp", std::chrono::seconds(5));  // a save may still own it
  age(".metadata-old.tmp", std::chrono::hours(1));       // not a name saves use
  age("notes.tmp", std::chrono::hours(1));
  WriteText(path_, ImageText({}));
  auto store = OpenOK();
  ASSERT_TRUE(store);
  auto left = Temporaries(dir_.path());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".metadata-old.tmp", ".metadata-zz9zz9.tmp"}));
  struct stat st;
  EXPECT_EQ(stat(dir_.Join("notes.tmp").c_str(), &st), 0);
}

TEST_F(StoreTest, UnreadableFileFailsOpen) {
  // A directory at the path fails for every user, whereas a file without read permission would
  // still open for root.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  auto store = Store::Open(path_, Opts());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().text().starts_with("read metadata: ")) << store.error().text();
}

TEST_F(StoreTest, NewSessionTakesSmallestFreeNumber) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;  // name, lifecycle state
    std::string want;
  };
  // Names are parsed, not compared as text: "Terminal  2 " with extra spaces still holds 2, so
  // with 1 and 3 taken the next is 4. Ended records hold their number too. "Terminal 0" and the
  // lower-case "terminal 1" leave 1 free, and 18446744073709551616 is 2^64, one more than 64 bits
  // can hold, so it counts as no number.
  const Case cases[] = {
      {{{"Terminal 1", "active"}, {"Terminal 3", "active"}}, "Terminal 2"},
      {{{"Terminal 1", "active"}, {"Terminal  2 ", "active"}, {"Terminal 3", "active"}},
       "Terminal 4"},
      {{{"Terminal 0", "active"}, {"terminal 1", "active"}}, "Terminal 1"},
      {{{"Terminal 1", "ended"}}, "Terminal 2"},
      {{{"Terminal 1", "starting"}, {"Terminal 2", "ended"}}, "Terminal 3"},
      // None of these carries a number.
      {{{"Terminal1", "active"},
        {"Terminal\t1", "active"},
        {"Terminal +1", "active"},
        {"Terminal -1", "active"},
        {"Terminal 1.0", "active"},
        {"Terminal 1x", "active"},
        {"Terminal 18446744073709551616", "active"},
        {"My Terminal 1", "active"}},
       "Terminal 1"},
      // Unicode white space is trimmed like anywhere else in names.
      {{{"Terminal \u30001\u3000", "active"}}, "Terminal 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " after " + c.stored.front().first);
    std::vector<TerminalSession> recs;
    for (const auto& [name, state] : c.stored) {
      recs.push_back(Rec("id" + std::to_string(recs.size()), name, state, 1));
    }
    // Each case overwrites the previous file. The store of the previous turn is already destroyed
    // at the end of its loop body, so it cannot save over this one.
    WriteText(path_, ImageText(recs));
    auto store = OpenOK();
    ASSERT_TRUE(store);
    auto s = store->CreateStarting("com.example.term");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->DisplayName, c.want);
  }
}

TEST_F(StoreTest, CreateStartingReservesAndSavesRecord) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  auto first = store->CreateStarting("com.example.first");
  ASSERT_TRUE(first) << first.error().text();
  auto s = store->CreateStarting("com.example.term");
  ASSERT_TRUE(s) << s.error().text();

  EXPECT_TRUE(IsUUIDv4(s->SessionID)) << s->SessionID;
  EXPECT_NE(s->SessionID, first->SessionID);
  EXPECT_EQ(s->DisplayName, "Terminal 2");
  EXPECT_EQ(s->Version, 1u);
  EXPECT_EQ(s->MacDeviceID, store->MacDeviceID());
  // The prefix "tr_" and 32 hexadecimal digits make 35 characters.
  EXPECT_EQ(s->TmuxSessionName.size(), 35u);
  EXPECT_TRUE(s->TmuxSessionName.starts_with("tr_"));
  EXPECT_TRUE(IsLowerHex(s->TmuxSessionName.substr(3))) << s->TmuxSessionName;
  EXPECT_NE(s->TmuxSessionName, first->TmuxSessionName);
  EXPECT_EQ(s->TerminalBundleID, "com.example.term");
  EXPECT_EQ(s->AgentID, "generic");
  EXPECT_EQ(s->LifecycleState, "starting");
  EXPECT_EQ(s->ActivityState, "unknown");
  EXPECT_FALSE(s->ClientAttached);
  EXPECT_FALSE(s->RemoteControlled);
  EXPECT_EQ(s->LastOutputSeq, 0u);
  // Both times equal the latest clock reading. Had the store read the clock once for each field,
  // the values would differ by one and one of these checks would fail.
  EXPECT_EQ(s->CreatedAtMs, clock_);
  EXPECT_EQ(s->UpdatedAtMs, clock_);

  // Appended at the end of the file, and read back whole.
  EXPECT_EQ(FileOrder(path_), (std::vector<std::string>{first->SessionID, s->SessionID}));
  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  auto got = again->Get(s->SessionID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *s);
}

TEST_F(StoreTest, OpenPrunesOldestInactiveRecords) {
  // 25 inactive records (ended, a few still "starting") created at 1..25,
  // with the two active ones in between, old and new.
  std::vector<TerminalSession> recs;
  for (int i = 1; i <= 25; ++i) {
    // Numbers 7, 14 and 21 are "starting". They count as inactive just like the ended ones, so a
    // record whose launch was cut short does not stay forever.
    recs.push_back(Rec("e" + std::to_string(i), "x", i % 7 == 0 ? "starting" : "ended", i));
    if (i == 4) recs.push_back(Rec("act-old", "x", "active", 0));
    if (i == 17) recs.push_back(Rec("act-new", "x", "active", 100));
  }
  // The first two records stay in front and the rest are mixed, so position and age disagree and
  // pruning has to go by creation time. The seed is fixed, which makes the order repeatable with a
  // given library.
  std::shuffle(recs.begin() + 2, recs.end(), std::mt19937(7));
  WriteText(path_, ImageText(recs));
  std::vector<std::string> active_order;
  for (const auto& s : recs) {
    if (s.LifecycleState == "active") active_order.push_back(s.SessionID);
  }

  auto store = OpenOK();
  ASSERT_TRUE(store);
  std::vector<std::string> want = active_order;
  // Active records come first in their file order, then the inactive ones newest first. Of 25
  // inactive records, e25 down to e6 are the 20 kept and e1 to e5 go. act-old survives although
  // its time 0 is the oldest of all.
  for (int i = 25; i >= 6; --i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(FileOrder(path_), want);
  EXPECT_EQ(store->List().size(), 22u);
}

TEST_F(StoreTest, TwentyInactiveRecordsAreAllKept) {
  std::vector<TerminalSession> recs;
  for (int i = 1; i <= 20; ++i) recs.push_back(Rec("e" + std::to_string(i), "x", "ended", i));
  recs.push_back(Rec("a", "x", "active", 50));
  std::string text = ImageText(recs);
  WriteText(path_, text);
  auto store = OpenOK();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->List().size(), 21u);
  // Exactly 20 is within the limit. Pruning would move the active record to the front and reverse
  // the ended ones, so identical text shows that no such rewrite took place.
  EXPECT_EQ(ReadText(path_), text);
}

TEST_F(StoreTest, RenameChecksVersion) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  auto s = store->CreateStarting("t");
  ASSERT_TRUE(s);

  auto r = store->Rename(s->SessionID, "  build box \t", 0);  // 0 skips the check
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->DisplayName, "build box");
  EXPECT_EQ(r->Version, 2u);
  EXPECT_EQ(r->UpdatedAtMs, clock_);
  EXPECT_EQ(r->CreatedAtMs, s->CreatedAtMs);

  r = store->Rename(s->SessionID, "logs", 2);  // the current version
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, 3u);
  // Copied out because `r` is reused for the failing calls below. Those must leave the whole
  // record as it is here, its update time and version 3 included.
  TerminalSession stored = *r;

  r = store->Rename(s->SessionID, "other", 2);  // stale
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(model::kVersionConflictKind));
  EXPECT_EQ(r.error().text(), model::kVersionConflictText);
  // The conflict error carries the record as stored, at version 3, so a caller can show or retry
  // against the current state without another Get.
  EXPECT_EQ(model::ConflictCurrent(r.error()), stored);

  r = store->Rename(s->SessionID, " \t ", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(model::kNameEmptyKind));
  EXPECT_EQ(r.error().text(), model::kNameEmptyText);

  EXPECT_EQ(store->Get(s->SessionID), stored);
  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(s->SessionID), stored);
}

TEST_F(StoreTest, UnknownSessionIsTheNotFoundError) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  // One real record exists, so the lookups must miss by identifier and not merely because the
  // store is empty.
  ASSERT_TRUE(store->CreateStarting("t"));
  TerminalSession ghost = Rec("ghost", "x", "active", 1);
  std::vector<Error> errors = {store->Update(ghost).error(), store->Delete("ghost").error(),
                               store->Get("ghost").error(),
                               store->Rename("ghost", "name", 0).error()};
  for (const auto& e : errors) {
    EXPECT_TRUE(e.Is(kNotFoundKind));
    EXPECT_EQ(e.text(), "terminal session not found");
  }
  EXPECT_EQ(store->List().size(), 1u);
}

TEST_F(StoreTest, UpdateReplacesInPlaceAndKeepsProcessStateOffDisk) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  auto a = store->CreateStarting("t");
  auto b = store->CreateStarting("t");
  ASSERT_TRUE(a && b);

  TerminalSession changed = *a;
  changed.LifecycleState = "active";
  changed.ActivityState = "idle";
  changed.ClientAttached = true;
  changed.LastLaunchWarning = "no window";
  changed.UpdatedAtMs = 77;
  changed.RemoteControlled = true;  // snapshot-only fields
  changed.AgentState = "working";
  changed.Agent = "claude";
  ASSERT_TRUE(store->Update(changed));

  // Update strips the three snapshot-only fields from the copy in memory as well as from the file,
  // so Get must not return them either. All the other fields are stored as given, the version
  // among them.
  TerminalSession want = changed;
  want.RemoteControlled = false;
  want.AgentState.clear();
  want.Agent.clear();
  EXPECT_EQ(store->Get(a->SessionID), want);
  EXPECT_EQ(want.Version, 1u);  // only renames change the version
  std::string text = ReadText(path_);
  // This search relies on the space after the colon in the indented format. The quotes around
  // "agent" below make it match that exact key and not a longer one beginning the same way.
  EXPECT_EQ(text.find("\"remoteControlled\": true"), std::string::npos);
  EXPECT_EQ(text.find("agentState"), std::string::npos);
  EXPECT_EQ(text.find("\"agent\""), std::string::npos);
  EXPECT_EQ(FileOrder(path_), (std::vector<std::string>{a->SessionID, b->SessionID}));

  ASSERT_TRUE(store->Delete(a->SessionID));
  EXPECT_EQ(FileOrder(path_), (std::vector<std::string>{b->SessionID}));
  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(Ids(again->List()), (std::vector<std::string>{b->SessionID}));
}

TEST_F(StoreTest, ListIsNewestFirst) {
  WriteText(path_, ImageText({Rec("mid", "x", "active", 20), Rec("new", "x", "ended", 30),
                              Rec("old", "x", "active", 10)}));
  auto store = OpenOK();
  ASSERT_TRUE(store);
  // The new record is appended last in the file yet must be listed first: its time is above 1000,
  // against 30 for the newest prepared one.
  auto created = store->CreateStarting("t");  // the clock is far past 30
  ASSERT_TRUE(created);
  EXPECT_EQ(Ids(store->List()),
            (std::vector<std::string>{created->SessionID, "new", "mid", "old"}));
}

TEST_F(StoreTest, DefaultTerminalIsKept) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetDefaultTerminal("com.example.term"));
  EXPECT_EQ(store->DefaultTerminal(), "com.example.term");
  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DefaultTerminal(), "com.example.term");
  // An empty identifier clears the choice, and the key disappears from the file instead of being
  // stored as an empty string.
  ASSERT_TRUE(again->SetDefaultTerminal(""));
  EXPECT_EQ(ReadText(path_).find("defaultTerminalBundleId"), std::string::npos);
}

TEST_F(StoreTest, FailedSaveLeavesNoTemporaryAndRestoresMemory) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  auto a = store->CreateStarting("t");
  auto b = store->CreateStarting("t");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store->SetDefaultTerminal("com.example.before"));

  // A non-empty directory in place of the file makes the commit (rename) fail
  // even for root.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  WriteText(JoinPath(path_, "keep"), "x");
  // Every failed operation must name the commit step and remove its own temporary. By then the
  // temporary was fully written, so only the rename is left to fail.
  auto expect_commit_failure = [&](const Error& e) {
    EXPECT_TRUE(e.text().starts_with("commit metadata transaction: ")) << e.text();
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  };

  auto created = store->CreateStarting("t");
  ASSERT_FALSE(created);
  expect_commit_failure(created.error());
  // The reserved record is taken out of memory again. Otherwise a session its caller was told had
  // failed would be listed and reach the disk with the next save.
  EXPECT_EQ(Ids(store->List()), (std::vector<std::string>{b->SessionID, a->SessionID}));

  auto renamed = store->Rename(a->SessionID, "renamed", 1);
  ASSERT_FALSE(renamed);
  expect_commit_failure(renamed.error());
  EXPECT_EQ(store->Get(a->SessionID), *a);

  auto set = store->SetDefaultTerminal("com.example.after");
  ASSERT_FALSE(set);
  expect_commit_failure(set.error());
  EXPECT_EQ(store->DefaultTerminal(), "com.example.before");

  // Update and Delete keep their change in memory; the file catches up with
  // the next successful save.
  TerminalSession changed = *a;
  changed.LifecycleState = "ended";
  auto updated = store->Update(changed);
  ASSERT_FALSE(updated);
  expect_commit_failure(updated.error());
  EXPECT_EQ(store->Get(a->SessionID), changed);
  auto deleted = store->Delete(b->SessionID);
  ASSERT_FALSE(deleted);
  expect_commit_failure(deleted.error());
  EXPECT_FALSE(store->Get(b->SessionID));

  std::filesystem::remove_all(path_);
  auto next = store->CreateStarting("t");
  ASSERT_TRUE(next) << next.error().text();
  // The number shows the state in memory: the ended record still holds 1, the delete freed 2, and
  // the failed creation above holds nothing. The file then contains the earlier update and delete
  // as well as the new record.
  EXPECT_EQ(next->DisplayName, "Terminal 2");
  EXPECT_EQ(FileOrder(path_), (std::vector<std::string>{a->SessionID, next->SessionID}));
}

TEST_F(StoreTest, RandomSourceFailureStoresNothing) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  const std::string before = ReadText(path_);

  struct Case {
    int fail_at;  // which draw fails: 1 the session id, 2 the tmux name
    std::string want;
  };
  for (const Case& c : {Case{1, "generate UUID: entropy gone"},
                        Case{2, "secure random source failed: entropy gone"}}) {
    SCOPED_TRACE(c.want);
    int draws = 0;
    Store::Options o = Opts();
    o.random_bytes = [&](size_t n) -> Result<std::string> {
      // The file already has a device identifier, so Open draws nothing and the count starts with
      // CreateStarting. A failure on the second draw comes after a session identifier was made,
      // and still nothing may be stored.
      if (++draws == c.fail_at) return Fail("entropy gone");
      return std::string(n, '\x5a');
    };
    auto failing = Store::Open(path_, o);
    ASSERT_TRUE(failing);
    auto s = (*failing)->CreateStarting("t");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE((*failing)->List().empty());
    EXPECT_EQ(ReadText(path_), before);
  }

  // Without a device identifier Open cannot go on.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  Store::Options o = Opts();
  // With the file gone, Open has to make a device identifier and fails on its first draw. It must
  // not leave a file without one behind.
  o.random_bytes = [](size_t) -> Result<std::string> { return Fail("entropy gone"); };
  auto opened = Store::Open(path_, o);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "generate UUID: entropy gone");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StoreTest, ConcurrentCreatesGetDistinctNumbers) {
  auto store = OpenOK();
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kEach = 5;  // 20: within what Open keeps
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Choosing the smallest free number and adding the record must happen under one hold of the
      // mutex. If two threads could both see the same number free, the set of names below would
      // come out smaller than 20.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store->CreateStarting("t"));
    });
  }
  for (auto& t : threads) t.join();

  store.reset();
  auto again = OpenOK();
  ASSERT_TRUE(again);
  std::set<std::string> names;
  for (const auto& s : again->List()) names.insert(s.DisplayName);
  EXPECT_EQ(names.size(), size_t{kThreads * kEach});
  for (int n = 1; n <= kThreads * kEach; ++n) {
    EXPECT_TRUE(names.contains("Terminal " + std::to_string(n))) << n;
  }
}

// A child process saves in a loop and is killed at random moments. Each time,
// the file must load and hold a complete image.
TEST_F(StoreTest, FileSurvivesKilledWriter) {
  std::vector<std::string> ids;
  {
    auto store = OpenOK();
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
      auto s = store->CreateStarting("t");
      ASSERT_TRUE(s);
      s->LifecycleState = "active";  // active records are never pruned
      s->UpdatedAtMs = 0;            // consistent with its empty warning, see below
      ASSERT_TRUE(store->Update(*s));
      ids.push_back(s->SessionID);
    }
  }

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int progressed_rounds = 0;

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto opened = Store::Open(path_);
      // The child leaves through _exit so that it does not run the parent's exit handlers or flush
      // its copied output buffers. The differing codes show which step failed.
      if (!opened) _exit(2);
      Store& store = **opened;
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (uint64_t i = 1;; ++i) {
        auto s = store.Get(ids[i % ids.size()]);
        if (!s) _exit(4);
        // The warning's length always equals UpdatedAtMs % 1000, so an image
        // mixing two saves would show.
        s->UpdatedAtMs = static_cast<int64_t>(i * 7919 + static_cast<uint64_t>(round) * 13);
        // For example, i = 3 in round 2 gives 3 * 7919 + 2 * 13 = 23783, so the warning is 783
        // characters long. The changing length also changes the size of the file from save to
        // save.
        s->LastLaunchWarning.assign(static_cast<size_t>(s->UpdatedAtMs % 1000), 'w');
        if (!store.Update(*s)) _exit(5);
        // Every fifth turn adds and removes a record, so kills can also land in saves that grow or
        // shrink the list.
        if (i % 5 == 0) {
          auto extra = store.CreateStarting("t");
          if (!extra || !store.Delete(extra->SessionID)) _exit(6);
        }
      }
    }
    // The parent's copy of the write end must be closed before the read. Otherwise a child that
    // died in Open would leave the read waiting forever instead of returning 0.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "child failed to open the store";
    close(ready[0]);
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that already exited can still be sent the signal until it is waited for, so kill
    // succeeding proves little. Only the wait status tells a killed writer from one that stopped
    // with an error.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    // A killed writer cannot remove its temporary, and Open does not sweep
    // old ones, so one may be left from this round; more would mean an
    // earlier save leaked one. Clear it so each round is judged on its own.
    auto temporaries = Temporaries(dir_.path());
    EXPECT_LE(temporaries.size(), 1u);
    for (const auto& t : temporaries) unlink(dir_.Join(t).c_str());

    std::string text = ReadText(path_);
    ASSERT_TRUE(text.ends_with("}\n"));
    auto store = Store::Open(path_);
    ASSERT_TRUE(store) << store.error().text();
    for (const auto& id : ids) {
      auto s = (*store)->Get(id);
      ASSERT_TRUE(s) << id;
      EXPECT_EQ(s->LastLaunchWarning.size(), static_cast<size_t>(s->UpdatedAtMs % 1000));
      // Adds one for each record with a non-empty warning, so a round can add up to three. Without
      // such records the length check would hold trivially on the initial empty ones, which is why
      // the total must be above zero at the end.
      if (!s->LastLaunchWarning.empty()) ++progressed_rounds;
    }
    // An extra record killed between its creation and deletion may remain.
    EXPECT_LE((*store)->List().size(), ids.size() + 21);
  }
  EXPECT_GT(progressed_rounds, 0);
}

}  // namespace
}  // namespace tiderun::store
