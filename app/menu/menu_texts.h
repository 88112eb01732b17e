// The menu window's texts and small derived values, as pure functions.
//
// MenuBarView and its pages compose every line they show from these; tests
// check them as tables. No widgets, no state, any thread.
#pragma once

#include <QString>
#include <optional>

#include "app/model/app_model.h"
#include "kit/records.h"

namespace tiderun::app {

// The colour of a session's status dot.
enum class SessionStatusColor { orange, secondary, green };

// Header: "UI 预览" in preview mode, else "本机服务未运行" without a
// snapshot, else "本机服务在线".
QString hostStatusText(bool isPreview, const std::optional<kit::Snapshot>& snapshot);

// "—", "未配置", "已连接", "连接失败" or "连接中".
QString relayStatusText(const std::optional<kit::Snapshot>& snapshot);

// Orange while starting, green when a terminal is attached or the shell is
// running, grey otherwise.
SessionStatusColor sessionStatusColor(const kit::TerminalSession& session);

// "<terminal name> · <agent id>", the name taken from the snapshot's
// terminal of the session's bundle, or "Terminal".
QString sessionSubtitle(const std::optional<kit::Snapshot>& snapshot,
                        const kit::TerminalSession& session);

// Error texts of the daemon and of the client speak of "Host", "Relay" and
// "tmux"; the banner shows the Chinese words instead. Case-sensitive, longest
// phrases first so that "Tiderun Host" is never half replaced.
QString localizedTechnicalTerms(const QString& text);

// "wss://<host:port>/v1/host" → "<host:port>" (keeps the QR code small);
// anything else unchanged.
QString compactRelayURL(const QString& url);

// The computer's name for the QR code: trimmed, without ".local", cut to at
// most 24 characters and 48 bytes of UTF-8.
QString qrHostName(const QString& name);

// The computer's name as the system gives it (the host name here).
QString computerName();

// The pairing QR text: a JSON object with sorted keys ("t" "lf1", relay "r",
// host id "h", offer "o", secret "c", expiry "e", key "k", name "n"). "{}"
// when it cannot be serialized.
QString pairingPayload(const kit::PairingOffer& offer, const std::optional<kit::Snapshot>& snapshot,
                       const QString& hostName);

// "M月d日 HH:mm" in local time, zh_CN; "未知" below 1 ms.
QString pairedAtText(int64_t createdAtMs);

// Characters as the user counts them (grapheme clusters), for the 48-character
// name limit and the rename counter.
int characterCount(const QString& text);

// A hotkey label as this platform writes it. The stored labels use the
// modifier glyphs ("⌥⌘K", "⌃⌘R"); on Linux they read the way Linux users
// write them: "Super+Alt+K", "Super+Ctrl+R" (Command is Super, Option Alt,
// Control Ctrl, Shift Shift). An empty label stays empty; on macOS the glyphs
// are shown as stored.
QString displayHotkeyLabel(const QString& stored);

// The banner text: the first of actionError, hostStartupError, lastError.
std::optional<QString> bannerText(const AppModel& model);

// What decides the window's height: page, error, offer and list sizes.
QString layoutKey(const AppModel& model);

}  // namespace tiderun::app
