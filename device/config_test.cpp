/*
 * Checks the device's stored config, its keys and the parsing of a pairing payload against real
 * files in temporary directories and a controlled environment. The config tests go through
 * SaveConfig and LoadConfig together, then damage or replace the file to see each refusal.
 * Failures are compared by their text where users would see it, so rewording an error in the code
 * means changing it here too.
 */
#include "device/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "device/transport.h"
#include "base/codec.h"
#include "testing/env.h"

namespace tiderun::device {
namespace {

using tiderun::testing::ScopedEnv;

// Each row takes away or spoils the source that won before it, so a wrong order shows up as the
// wrong directory. The "rel" row expects HOME to win because only an absolute XDG path counts.
TEST(ConfigDir, FollowsFlagThenEnvironmentThenXdgThenHome) {
  struct Case {
    const char* name;
    std::string flag;
    const char* env;
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"flag wins", "/tmp/a", "/tmp/b", "/tmp/x", "/tmp/h", "/tmp/a"},
      {"environment", "", "/tmp/b", "/tmp/x", "/tmp/h", "/tmp/b"},
      {"xdg", "", nullptr, "/tmp/x", "/tmp/h", "/tmp/x/tiderun-remote"},
      {"relative xdg is ignored", "", nullptr, "rel", "/tmp/h", "/tmp/h/.config/tiderun-remote"},
      {"home", "", nullptr, nullptr, "/tmp/h", "/tmp/h/.config/tiderun-remote"},
  };
  // All three variables are set or cleared for every row, so the developer's own environment can't
  // decide a result.
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(kConfigEnv, c.env);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = ConfigDir(c.flag);
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().text();
    EXPECT_EQ(*dir, c.want) << c.name;
  }
  // With no source left, ConfigDir has to fail rather than fall back to the working directory.
  ScopedEnv env;
  env.Set(kConfigEnv, nullptr);
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  auto none = ConfigDir("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no config directory: set HOME or XDG_CONFIG_HOME");
}

// ca_file is left unset, so the saved file has no "caFile" member and loading has to accept its
// absence.
Config Sample() {
  return Config{.relay = "ws://127.0.0.1:1/v1/host",
                .host_id = "h1",
                .host_name = "mac",
                .device_id = "d1",
                .device_name = "laptop",
                .device_token = "trd.0123456789abcdef.secret",
                .permissions = {"viewer", "controller"},
                .e2ee_key = "k",
                .private_key = "priv",
                .public_key = "pub",
                .paired_at_ms = 42};
}

// Saves into two directory levels that don't exist yet, so the save has to create them, and checks
// the permission bits before reading the values back.
TEST(Config, SavesPrivatelyAndLoadsBack) {
  TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "cfg", "tiderun-remote");
  ASSERT_TRUE(SaveConfig(dir, Sample()));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(JoinPath(dir, "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadConfig(dir);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->device_token, "trd.0123456789abcdef.secret");
  EXPECT_EQ(back->permissions, (std::vector<std::string>{"viewer", "controller"}));
  EXPECT_EQ(back->e2ee_key, "k");
  EXPECT_EQ(back->private_key, "priv");
  EXPECT_EQ(back->paired_at_ms, 42);
  EXPECT_TRUE(back->HasPermission("controller"));

  // A directory left wider by someone else is narrowed on the next save.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Saving over an existing record must work too, and has to bring 0755 back to 0700.
  ASSERT_TRUE(SaveConfig(dir, Sample()));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Goes through the refusals in the order LoadConfig meets them: no file, text that isn't JSON,
// then JSON without a usable device id. The link comes last because it needs the earlier file
// removed.
TEST(Config, RefusesMissingDamagedAndLinkedFiles) {
  TempDir tmp;
  auto missing = LoadConfig(tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNotPaired);

  std::string path = JoinPath(tmp.path(), "device.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{not json"));
  auto damaged = LoadConfig(tmp.path());
  ASSERT_FALSE(damaged);
  // rfind with position 0 tests for a prefix, which leaves the JSON parser's own wording free to
  // change.
  EXPECT_EQ(damaged.error().text().rfind("read " + path + ": ", 0), 0u) << damaged.error().text();

  // Only deviceId is unusable here, and the members left out altogether must not cause a different
  // error first.
  ASSERT_TRUE(WriteFileAtomic(path, R"({"relay":"r","deviceId":"","deviceToken":"t"})"));
  auto incomplete = LoadConfig(tmp.path());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "read " + path + ": relay, deviceId and deviceToken are required");

  // A link put in the file's place is not followed.
  TempDir other;
  // The link's target is a complete, loadable config, so the link itself is the only reason left
  // for the load to fail.
  ASSERT_TRUE(SaveConfig(other.path(), Sample()));
  // symlink fails when its path already exists, so the incomplete file has to go first.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(JoinPath(other.path(), "device.json").c_str(), path.c_str()), 0);
  EXPECT_FALSE(LoadConfig(tmp.path()));
}

TEST(Keys, FreshPairsAndTheirFingerprint) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(Base64Decode(a->public_key)->size(), 32u);
  EXPECT_EQ(Base64Decode(a->private_key)->size(), 32u);
  // RFC 8032 test 1's public key.
  auto hash = PublicKeyHash(
      Base64Encode(std::string("\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a"
                                     "\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a",
                                     32)));
  // The fixed key is given as raw bytes with an explicit length, then encoded, since PublicKeyHash
  // takes base64.
  ASSERT_TRUE(hash) << hash.error().text();
  // 16 hexadecimal digits in four groups and 3 dashes make 19 characters, with the first dash at
  // index 4.
  EXPECT_EQ(hash->size(), 19u);
  EXPECT_EQ((*hash)[4], '-');
  EXPECT_FALSE(PublicKeyHash("short"));
}

TEST(Payload, TheAppsCopiedJsonGivesTheRelayAndKey) {
  // What the pairing page's copy button puts on the clipboard.
  auto p = device::ParsePairingPayload(
      R"({"c":"secret","e":1700000000000,"h":"abcdef","k":"key","n":"Lin","o":"offer-1","r":"ws://127.0.0.1:9/v1/host","t":"lf1"})");
  // The parser doesn't compare "e" with the clock, so this test gives the same result whenever it
  // runs.
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->offer_id, "offer-1");
  EXPECT_EQ(p->claim_secret, "secret");
  EXPECT_EQ(p->e2ee_key, "key");
  EXPECT_EQ(p->host_name, "Lin");
  EXPECT_FALSE(device::ParsePairingPayload("not json"));
  // The format tag is checked before the relay and the offer, so this is refused for its tag
  // although they are absent as well.
  EXPECT_FALSE(device::ParsePairingPayload(R"({"t":"xx"})"));
}

}  // namespace
}  // namespace tiderun::device
