/*
 * Checks the key store through its public calls and through the file it leaves behind, comparing
 * exact text, modes and what a second Open of the same path reads back. Tests that touch the disk
 * work in a temporary directory of their own. Error texts are compared in full where the store
 * makes them up itself, and by prefix where a lower layer adds the rest.
 */
#include "host/remote/pairkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "proto/e2ee.h"

namespace tiderun::remote {
namespace {

// Masks off the file type bits, so the result compares directly with values such as 0600. A failed
// stat gives 0, which matches none of the expected modes.
mode_t FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PairKeyStoreTest, MissingFileIsAnEmptyStore) {
  TempDir dir;
  auto store = PairKeyStore::Open(dir.Join("pairing-keys.json"));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_FALSE((*store)->DeviceKey("d1"));
  EXPECT_FALSE((*store)->TerminalKey("d1"));
  EXPECT_FALSE((*store)->OfferKey("o1"));
}

TEST(PairKeyStoreTest, OfferKeysStayInMemoryUntilBound) {
  TempDir dir;
  // The "state" directory does not exist yet, so the first BindDevice has to create it.
  std::string path = JoinPath(dir.path(), "state", "pairing-keys.json");
  auto store = PairKeyStore::Open(path);
  ASSERT_TRUE(store);
  auto key = (*store)->NewOfferKey("offer-1");
  ASSERT_TRUE(key);
  // Keys are handed around as 32 raw bytes; the text form appears only in the file.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ((*store)->OfferKey("offer-1"), *key);
  auto other = (*store)->NewOfferKey("offer-2");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "offer keys are never written";

  auto bound = (*store)->BindDevice("offer-1", "device-b");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(*bound, *key);
  EXPECT_FALSE((*store)->OfferKey("offer-1"));
  EXPECT_EQ((*store)->DeviceKey("device-b"), *key);
  // Derived here from the same two inputs, root key and device id, to compare with the store's own
  // result.
  auto terminal = e2ee::TerminalKey(*key, "device-b");
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*store)->TerminalKey("device-b"), *terminal);

  // A second device, with a smaller id, comes first in the file.
  ASSERT_TRUE((*store)->BindDevice("offer-2", "device-a"));
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // "device-a" carries the key of offer-2, which was bound last: the order in the file follows the
  // device ids, not the order of binding.
  EXPECT_EQ(*text, "{\n  \"device-a\": \"" + e2ee::EncodeKey(*other) + "\",\n  \"device-b\": \"" +
                       e2ee::EncodeKey(*key) + "\"\n}\n");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir.Join("state")), 0700u);

  // What was written comes back on the next start; offers do not.
  ASSERT_TRUE((*store)->NewOfferKey("offer-3"));
  // Opened while the first store still holds offer-3 in memory, so a key found here can only have
  // come from the file.
  auto reopened = PairKeyStore::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ((*reopened)->DeviceKey("device-a"), *other);
  EXPECT_EQ((*reopened)->DeviceKey("device-b"), *key);
  EXPECT_FALSE((*reopened)->OfferKey("offer-3"));
}

TEST(PairKeyStoreTest, BindWithoutOfferKeyAndDrop) {
  TempDir dir;
  auto store = PairKeyStore::Open(dir.Join("pairing-keys.json"));
  ASSERT_TRUE(store);
  auto missing = (*store)->BindDevice("nope", "d1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "pairkey: no key for offer nope");

  ASSERT_TRUE((*store)->NewOfferKey("o1"));
  (*store)->DropOffer("o1");
  EXPECT_FALSE((*store)->OfferKey("o1"));
  // A dropped offer fails just like one that never existed, and the failure comes before any
  // device entry is made.
  auto dropped = (*store)->BindDevice("o1", "d1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "pairkey: no key for offer o1");
  EXPECT_FALSE((*store)->DeviceKey("d1"));
}

// With an empty path the write step returns success at once, so binding succeeds and the key is
// held in memory alone.
TEST(PairKeyStoreTest, EmptyPathNeverWrites) {
  TempDir dir;
  auto store = PairKeyStore::Open("");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->NewOfferKey("o1"));
  auto bound = (*store)->BindDevice("o1", "d1");
  ASSERT_TRUE(bound);
  EXPECT_EQ((*store)->DeviceKey("d1"), *bound);
}

TEST(PairKeyStoreTest, FailedWriteStillMovesTheKey) {
  TempDir dir;
  // Open has to come before "blocker" is created: now the path simply does not exist, which is an
  // empty store. With a regular file in the directory's place the read would fail with a different
  // error, and so would Open.
  auto store = PairKeyStore::Open(JoinPath(dir.path(), "blocker", "pairing-keys.json"));
  ASSERT_TRUE(store) << store.error().text();
  // The file's directory turns out to be a regular file, so it cannot be made.
  ASSERT_TRUE(WriteFileAtomic(dir.Join("blocker"), "x"));
  auto key = (*store)->NewOfferKey("o1");
  ASSERT_TRUE(key);
  auto bound = (*store)->BindDevice("o1", "d1");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(StartsWith(bound.error().text(), "create pairing key directory: "))
      << bound.error().text();
  // The move happens before the write and is not undone, so the key is found under the device and
  // no longer under the offer.
  EXPECT_EQ((*store)->DeviceKey("d1"), *key);
  EXPECT_FALSE((*store)->OfferKey("o1"));
}

TEST(PairKeyStoreTest, BadFilesFailTheWholeLoad) {
  std::string good = e2ee::EncodeKey(std::string(32, 'g'));
  // Valid base64 that decodes to one byte too few, so the row reaches the length check and not the
  // text check.
  std::string short_key = e2ee::EncodeKey(std::string(31, 's'));
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;
  };
  // In the first row "a" is good and is read before "b"; the load must fail all the same and not
  // return a store with one key.
  const Case cases[] = {
      {"one key of 31 bytes", "{\"a\": \"" + good + "\", \"b\": \"" + short_key + "\"}",
       "decode pairing key for b: e2ee: key must be 32 bytes"},
      {"key that is not base64", "{\"a\": \"***\"}",
       "decode pairing key for a: e2ee: key text is not unpadded url-safe base64"},
      {"not JSON", "{\"a\": ", "decode pairing keys: "},
      {"an array", "[]", "decode pairing keys: "},
      {"a number as key", "{\"a\": 5}", "decode pairing keys: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Join("pairing-keys.json");
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    auto store = PairKeyStore::Open(path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(StartsWith(store.error().text(), c.error_prefix))
        << c.name << ": " << store.error().text();
    // A failed load writes nothing, so the owner's file survives for inspection or repair.
    auto after = ReadFile(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.text) << c.name << ": the file is left alone";
  }
}

TEST(PairKeyStoreTest, UnreadableFileFailsToLoad) {
  TempDir dir;
  std::string path = dir.Join("pairing-keys.json");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a directory cannot be read as a file
  // The path exists, so the error is not ENOENT and must not pass for an empty store.
  auto store = PairKeyStore::Open(path);
  ASSERT_FALSE(store);
  EXPECT_TRUE(StartsWith(store.error().text(), "read pairing keys: ")) << store.error().text();
}

// Each bind rewrites the whole file from the device map, with the change and the write under one
// lock. The last write therefore contains all 16 keys; if the write ran outside the lock, an older
// snapshot could land last and lose some.
TEST(PairKeyStoreTest, ConcurrentBindsAllReachTheFile) {
  TempDir dir;
  std::string path = dir.Join("pairing-keys.json");
  auto store = PairKeyStore::Open(path);
  ASSERT_TRUE(store);
  constexpr int kDevices = 16;
  for (int i = 0; i < kDevices; ++i) ASSERT_TRUE((*store)->NewOfferKey("o" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    // `i` is captured by value because the loop changes it while threads run; `store` is captured
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      auto bound = (*store)->BindDevice("o" + std::to_string(i), "d" + std::to_string(i));
      EXPECT_TRUE(bound);
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = PairKeyStore::Open(path);
  ASSERT_TRUE(reopened);
  for (int i = 0; i < kDevices; ++i) {
    std::string id = "d" + std::to_string(i);
    EXPECT_EQ((*reopened)->DeviceKey(id), (*store)->DeviceKey(id)) << id;
  }
}

}  // namespace
}  // namespace tiderun::remote
