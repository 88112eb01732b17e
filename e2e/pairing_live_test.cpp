// The owner pairs a phone as they would: the app's model and pair page against
// the real daemon, which talks to the real relay; a test phone claims the offer
// from the QR payload alone. TIDERUN_UI_SHOTS names a folder to keep the
// rendered pair page with the live offer and the phone's pending claim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_test_support.h"
#include "app/menu/menu_texts.h"
#include "app/menu/ui_snapshot.h"
#include "base/files.h"
#include "device/transport.h"
#include "e2e/relay_process.h"
#include "testing/testing.h"

namespace tiderun::app {
namespace {

using namespace std::chrono_literals;
using kit::AppThemePreference;

TEST(PairingLive, TheOwnerPairsAPhoneThroughTheRealRelay) {
  relay::testing::RelayProcess relay(TIDERUN_RELAY_BINARY);
  ASSERT_TRUE(relay.Start());
  tiderun::testing::Daemon daemon({.env = {{"TIDERUN_RELAY_URL", relay.url()},
                                           {"TIDERUN_RELAY_HOST_TOKEN", relay.token()}}});
  ASSERT_TRUE(daemon.Start());

  AppModel model(kit::HostClient(daemon.socket()));
  testing::Quiet(model);
  MenuBarView view(&model);
  view.setForcedScheme(AppThemePreference::ColorScheme::light);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  ASSERT_TRUE(testing::WaitFor([&] {
    model.refresh(true);
    testing::WaitIdle(model);
    return model.snapshot() && model.snapshot()->host.relayConnected.value_or(false);
  }, 20s)) << daemon.Log();

  // The pair page asks for an offer; its QR text is all the phone gets.
  model.setPage(MenuPage::pair);
  model.createPairingOffer();
  ASSERT_TRUE(testing::WaitIdle(model));
  ASSERT_TRUE(model.pairingOffer().has_value()) << model.lastError().value_or("").toStdString();
  const QString qr = pairingPayload(*model.pairingOffer(), model.snapshot(), "test-mac");
  auto payload = device::ParsePairingPayload(qr.toStdString());
  ASSERT_TRUE(payload) << payload.error().text() << " " << qr.toStdString();
  ASSERT_FALSE(payload->e2ee_key.empty());
  auto pending = device::ClaimOffer(*payload, {.device_name = "Pixel 9", .public_key = std::string(43, 'A') + "="});
  ASSERT_TRUE(pending) << pending.error().text();

  // The claim appears on the page, which is what the owner looks at.
  ASSERT_TRUE(testing::WaitFor([&] {
    model.refreshPairing(false);
    testing::WaitIdle(model);
    return model.pairingClaims().size() == 1;
  }, 10s));
  const kit::PairingClaim claim = model.pairingClaims()[0];
  EXPECT_EQ(claim.deviceName, "Pixel 9");
  const QImage page = renderMenuView(view, 1.0);
  ASSERT_FALSE(page.isNull());
  EXPECT_NE(testing::Label(&view, "Pixel 9"), nullptr);
  EXPECT_NE(testing::Button(&view, "允许控制"), nullptr);
  const QString keep = qEnvironmentVariable("TIDERUN_UI_SHOTS");
  if (!keep.isEmpty()) {
    QDir().mkpath(keep);
    EXPECT_TRUE(page.save(keep + "/live-pair-light-1x.png"));
    EXPECT_TRUE(renderMenuView(view, 2.0).save(keep + "/live-pair-light-2x.png"));
  }

  // "允许控制": the phone is paired with both permissions and the key the QR
  // code carried.
  model.confirmPairing(claim, true);
  ASSERT_TRUE(testing::WaitIdle(model));
  auto creds = device::WaitForApproval(*payload, *pending, 10s, {}, 100ms);
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->permissions, (std::vector<std::string>{"viewer", "controller"}));
  auto keys = ReadFile(JoinPath(daemon.root(), "pairing-keys.json"));
  ASSERT_TRUE(keys) << keys.error().text();
  const Json stored = *ParseJson(*keys);
  EXPECT_NE(DumpJson(stored).find(creds->device_id), std::string::npos) << *keys;
  EXPECT_NE(keys->find(payload->e2ee_key), std::string::npos) << *keys;

  // It is listed under the paired devices, and "撤销" revokes it at the relay.
  ASSERT_TRUE(testing::WaitFor([&] {
    model.refreshPairing(true);
    testing::WaitIdle(model);
    return model.pairedDevices().size() == 1;
  }, 10s));
  EXPECT_EQ(model.pairedDevices()[0].deviceId, creds->device_id);
  model.revokeDevice(model.pairedDevices()[0]);
  ASSERT_TRUE(testing::WaitIdle(model));
  auto phone = device::DeviceConnection::Open(*creds);
  EXPECT_FALSE(phone);
}

}  // namespace
}  // namespace tiderun::app
