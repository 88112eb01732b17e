// The menu's pure text functions, as tables.
#include "app/menu/menu_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/menu/ui_snapshot.h"

namespace tiderun::app {
namespace {

TEST(MenuTexts, LocalizedTechnicalTerms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The "Tiderun Host and Host" row checks that the long phrase and the bare word are each
  // replaced in the same text. The lower-case and upper-case row must come through untouched.
  const Case cases[] = {
      {"Tiderun Host is not running", "Lumenfold 本机服务 is not running"},
      {"Mac Host offline", "Mac 本机服务 offline"},
      {"Relay unreachable", "远程连接 unreachable"},
      {"Host busy; tmux missing", "本机服务 busy; 终端会话服务 missing"},
      {"host and TMUX stay", "host and TMUX stay"},
      {"Tiderun Host and Host", "Lumenfold 本机服务 and 本机服务"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizedTechnicalTerms(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(MenuTexts, CompactRelayURL) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"wss://relay.example.com:443/v1/host", "relay.example.com:443"},
      {"wss://192.168.1.20:8787/v1/host", "192.168.1.20:8787"},
      {"wss://relay.example.com/extra/v1/host", "wss://relay.example.com/extra/v1/host"},
      {"ws://192.168.1.20:8787/v1/host", "ws://192.168.1.20:8787/v1/host"},
      {"wss://relay.example.com/v1/host/", "wss://relay.example.com/v1/host/"},
      {"wss:///v1/host", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactRelayURL(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(MenuTexts, QrHostName) {
  const QString thirty(30, QChar('a'));
  const QString twentyWide = QString::fromUtf8("机").repeated(20);
  struct Case {
    QString in;
    QString out;
  };
  // The two long names meet different limits: thirty letters stop at 24 characters with 24 bytes,
  // and twenty 3-byte characters stop at 16, which is 48 bytes. "studio.local.lan" keeps its
  // ".local" because that is not at the end.
  const Case cases[] = {
      {"  Lin's MacBook.local\n", "Lin's MacBook"},
      {"studio.local.lan", "studio.local.lan"},
      {thirty, QString(24, QChar('a'))},
      {twentyWide, QString::fromUtf8("机").repeated(16)},
      {"", ""},
      {".local", ""},
  };
  for (const auto& c : cases) {
    const QString out = qrHostName(c.in);
    EXPECT_EQ(out, c.out) << c.in.toStdString();
    EXPECT_LE(out.toUtf8().size(), 48);
  }
}

TEST(MenuTexts, PairingPayload) {
  kit::Snapshot snap = PreviewFixtures::snapshot();
  // The dashes are there to be stripped: the payload must carry "abcdef".
  snap.host.macDeviceId = "ab-cd-ef";
  snap.host.relayPublicUrl = "wss://relay.example.com:443/v1/host";
  const kit::PairingOffer offer{"offer-1", "secret", 1700000000000, "key=="};
  struct Case {
    const char* name;
    std::optional<kit::Snapshot> snapshot;
    kit::PairingOffer offer;
    QString host;
    const char* json;
  };
  // Without a public URL the payload falls back to `relayUrl`. This one has an extra path segment,
  // so it must arrive unshortened.
  kit::Snapshot relayOnly = snap;
  relayOnly.host.relayPublicUrl.reset();
  relayOnly.host.relayUrl = "wss://a.example/x/v1/host";
  relayOnly.host.macDeviceId.reset();
  kit::PairingOffer noKey = offer;
  // Set but empty, which has to leave "k" out just as an unset key would.
  noKey.e2eeKey = "";
  // The JSON is compared as text, so the rows also fix the key order and the absence of spaces. In
  // the second row the blank host name trims to nothing and "n" disappears, while "h" stays as an
  // empty string.
  const Case cases[] = {
      {"full", snap, offer, "Lin.local",
       R"({"c":"secret","e":1700000000000,"h":"abcdef","k":"key==","n":"Lin","o":"offer-1","r":"relay.example.com:443","t":"lf1"})"},
      {"relay url, no device, no key, no name", relayOnly, noKey, "  ",
       R"({"c":"secret","e":1700000000000,"h":"","o":"offer-1","r":"wss://a.example/x/v1/host","t":"lf1"})"},
      {"no snapshot", std::nullopt, noKey, "",
       R"({"c":"secret","e":1700000000000,"h":"","o":"offer-1","r":"","t":"lf1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairingPayload(c.offer, c.snapshot, c.host), QString::fromUtf8(c.json)) << c.name;
  }
  kit::PairingOffer broken = offer;
  // A lone 0xff byte is not valid UTF-8, so the strict dump throws and the fallback is returned.
  broken.claimSecret = "\xff";
  EXPECT_EQ(pairingPayload(broken, snap, "x"), "{}");
}

TEST(MenuTexts, SessionStatusColor) {
  struct Case {
    const char* lifecycle;
    const char* activity;
    std::optional<bool> attached;
    SessionStatusColor color;
  };
  // The first three rows are attached and running, so nothing but the lifecycle state can keep
  // them from green. "Active" shows that the comparison is case-sensitive.
  const Case cases[] = {
      {"starting", "running", true, SessionStatusColor::orange},
      {"stopped", "running", true, SessionStatusColor::secondary},
      {"Active", "running", true, SessionStatusColor::secondary},
      {"active", "idle", true, SessionStatusColor::green},
      {"active", "running", std::nullopt, SessionStatusColor::green},
      {"active", "idle", false, SessionStatusColor::secondary},
      {"active", "idle", std::nullopt, SessionStatusColor::secondary},
  };
  for (const auto& c : cases) {
    // Copied from the fixture; the three fields that the colour depends on are then overwritten.
    kit::TerminalSession s = PreviewFixtures::snapshot().sessions[0];
    s.lifecycleState = c.lifecycle;
    s.activityState = c.activity;
    s.clientAttached = c.attached;
    EXPECT_EQ(sessionStatusColor(s), c.color) << c.lifecycle << " " << c.activity;
  }
  // The fixture: "Terminal 2" green (attached), "Terminal 1" grey (idle).
  EXPECT_EQ(sessionStatusColor(PreviewFixtures::snapshot().sessions[0]), SessionStatusColor::green);
  EXPECT_EQ(sessionStatusColor(PreviewFixtures::snapshot().sessions[1]),
            SessionStatusColor::secondary);
}

TEST(MenuTexts, RelayStatusText) {
  // Builds a fixture snapshot with just the three relay fields replaced; nullopt leaves a field
  // unset.
  auto with = [](std::optional<bool> configured, std::optional<bool> connected,
                 std::optional<std::string> error) {
    kit::Snapshot s = PreviewFixtures::snapshot();
    s.host.relayConfigured = configured;
    s.host.relayConnected = connected;
    s.host.relayError = error;
    return std::optional<kit::Snapshot>(s);
  };
  struct Case {
    std::optional<kit::Snapshot> snapshot;
    const char* text;
  };
  // The rows follow the order of the checks. Connected without configured still reads "未配置",
  // "boom" is hidden while connected, and an empty error counts as none.
  const Case cases[] = {
      {std::nullopt, "—"},
      {with(std::nullopt, true, std::nullopt), "未配置"},
      {with(false, true, std::nullopt), "未配置"},
      {with(true, true, "boom"), "已连接"},
      {with(true, false, "boom"), "连接失败"},
      {with(true, std::nullopt, ""), "连接中"},
      {with(true, false, std::nullopt), "连接中"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayStatusText(c.snapshot), QString::fromUtf8(c.text));
}

TEST(MenuTexts, HeaderSubtitleDatesAndCounts) {
  const auto& fixture = PreviewFixtures::snapshot();
  EXPECT_EQ(hostStatusText(true, std::nullopt), "UI 预览");
  EXPECT_EQ(hostStatusText(false, std::nullopt), "本机服务未运行");
  EXPECT_EQ(hostStatusText(false, fixture), "本机服务在线");

  EXPECT_EQ(sessionSubtitle(fixture, fixture.sessions[0]), "Terminal.app · generic");
  EXPECT_EQ(sessionSubtitle(fixture, fixture.sessions[1]), "Ghostty · generic");
  // With no snapshot there is no terminal list to search, so the generic name is used.
  EXPECT_EQ(sessionSubtitle(std::nullopt, fixture.sessions[1]), "Terminal · generic");

  EXPECT_EQ(pairedAtText(0), "未知");
  // Built in local time, the zone that pairedAtText formats in, so the expected text does not
  // depend on the machine's time zone.
  const QDateTime when(QDate(2024, 3, 5), QTime(9, 7));
  EXPECT_EQ(pairedAtText(when.toMSecsSinceEpoch()), "3月5日 09:07");

  EXPECT_EQ(characterCount("abc"), 3);
  // Three clusters from six UTF-16 units: two characters of one unit each, then an emoji and its
  // skin tone of two units each.
  EXPECT_EQ(characterCount(QString::fromUtf8("终端👍🏽")), 3);
}

TEST(MenuTexts, HotkeyLabelsReadTheLinuxWay) {
  // The expected labels are those of the branch for platforms other than macOS. Option is stored
  // before Command yet shown after it, and the spaced label gives the same text as the unspaced
  // one.
  const std::pair<const char*, const char*> cases[] = {
      {"⌥⌘N", "Super+Alt+N"}, {"⌥ ⌘ N", "Super+Alt+N"}, {"⌃⌘K", "Super+Ctrl+K"},
      {"⌥⌘R", "Super+Alt+R"}, {"⇧⌘P", "Super+Shift+P"}, {"", ""},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(displayHotkeyLabel(QString::fromUtf8(stored)).toStdString(), shown) << stored;
  }
}

}  // namespace
}  // namespace tiderun::app
