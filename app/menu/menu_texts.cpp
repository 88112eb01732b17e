/*
 * Turns the model's state and the daemon's snapshot into the strings, status colour and keys that
 * the menu shows or compares. Each function works from its arguments and leaves no state behind,
 * apart from a few constants built on first use. pairingPayload builds on two of the others,
 * compactRelayURL for the relay address and qrHostName for the name. Unset optional fields are
 * treated as false or empty, or left out of the result.
 */
#include "app/menu/menu_texts.h"

#include <QDateTime>
#include <QLocale>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <nlohmann/json.hpp>

namespace tiderun::app {

QString hostStatusText(bool isPreview, const std::optional<kit::Snapshot>& snapshot) {
  if (isPreview) return QStringLiteral("UI 预览");
  return snapshot ? QStringLiteral("本机服务在线") : QStringLiteral("本机服务未运行");
}

// The order of the checks decides: an unset `relayConfigured` reads as not configured even if
// connected, and a live connection hides an error that is still recorded. Configured, not
// connected and with an empty error gives "连接中".
QString relayStatusText(const std::optional<kit::Snapshot>& snapshot) {
  if (!snapshot) return QStringLiteral("—");
  const kit::HostStatus& host = snapshot->host;
  if (!host.relayConfigured.value_or(false)) return QStringLiteral("未配置");
  if (host.relayConnected.value_or(false)) return QStringLiteral("已连接");
  if (host.relayError && !host.relayError->empty()) return QStringLiteral("连接失败");
  return QStringLiteral("连接中");
}

SessionStatusColor sessionStatusColor(const kit::TerminalSession& session) {
  if (session.lifecycleState == "starting") return SessionStatusColor::orange;
  // The states are compared exactly, so "Active" is grey too, even with a client attached.
  if (session.lifecycleState != "active") return SessionStatusColor::secondary;
  if (session.clientAttached.value_or(false) || session.activityState == "running") {
    return SessionStatusColor::green;
  }
  return SessionStatusColor::secondary;
}

QString sessionSubtitle(const std::optional<kit::Snapshot>& snapshot,
                        const kit::TerminalSession& session) {
  QString terminal = QStringLiteral("Terminal");
  if (snapshot) {
    for (const auto& t : snapshot->terminals) {
      if (t.bundleId == session.terminalBundleId) {
        terminal = QString::fromStdString(t.name);
        break;
      }
    }
  }
  return terminal + QStringLiteral(" · ") + QString::fromStdString(session.agentId);
}

QString localizedTechnicalTerms(const QString& text) {
  QString out = text;
  // No replacement contains a word searched for after it, so nothing is replaced twice.
  out.replace(QStringLiteral("Tiderun Host"), QStringLiteral("Lumenfold 本机服务"));
  out.replace(QStringLiteral("Mac Host"), QStringLiteral("Mac 本机服务"));
  out.replace(QStringLiteral("Relay"), QStringLiteral("远程连接"));
  out.replace(QStringLiteral("Host"), QStringLiteral("本机服务"));
  out.replace(QStringLiteral("tmux"), QStringLiteral("终端会话服务"));
  return out;
}

QString compactRelayURL(const QString& url) {
  static const QString scheme = QStringLiteral("wss://");
  static const QString suffix = QStringLiteral("/v1/host");
  if (!url.startsWith(scheme) || !url.endsWith(suffix)) return url;
  if (url.size() < scheme.size() + suffix.size()) return url;
  const QString middle = url.mid(scheme.size(), url.size() - scheme.size() - suffix.size());
  // A slash left over means a longer path, which the short form could not express as host and
  // port.
  if (middle.contains('/')) return url;
  return middle;
}

QString qrHostName(const QString& name) {
  QString trimmed = name.trimmed();
  // Trimmed first, so a newline after ".local" does not hide the suffix.
  if (trimmed.endsWith(QStringLiteral(".local"))) trimmed.chop(6);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
  int characters = 0;
  qsizetype bytes = 0;
  qsizetype end = 0;
  qsizetype start = 0;
  // Walks whole grapheme clusters, so the cut does not split an emoji or a surrogate pair. `end`
  // moves past a cluster once it fits both limits: of twenty 3-byte characters sixteen make 48
  // bytes, and the seventeenth would make 51.
  for (qsizetype next = graphemes.toNextBoundary(); next != -1; next = graphemes.toNextBoundary()) {
    const qsizetype piece = trimmed.mid(start, next - start).toUtf8().size();
    if (characters + 1 > 24 || bytes + piece > 48) break;
    ++characters;
    bytes += piece;
    end = next;
    start = next;
  }
  return trimmed.left(end);
}

QString computerName() { return QSysInfo::machineHostName(); }

QString pairingPayload(const kit::PairingOffer& offer, const std::optional<kit::Snapshot>& snapshot,
                       const QString& hostName) {
  // nlohmann::json objects keep their keys sorted, which the phone apps'
  // format expects.
  nlohmann::json payload = nlohmann::json::object();
  payload["t"] = "lf1";
  std::string relay;
  std::string hostId;
  if (snapshot) {
    const auto& host = snapshot->host;
    // The public URL is preferred; `relayUrl` is the fallback when it is unset.
    if (host.relayPublicUrl) {
      relay = *host.relayPublicUrl;
    } else if (host.relayUrl) {
      relay = *host.relayUrl;
    }
    if (host.macDeviceId) {
      hostId = *host.macDeviceId;
      // "ab-cd-ef" goes into the code as "abcdef".
      std::erase(hostId, '-');
    }
  }
  payload["r"] = compactRelayURL(QString::fromStdString(relay)).toStdString();
  payload["h"] = hostId;
  payload["o"] = offer.offerId;
  payload["c"] = offer.claimSecret;
  payload["e"] = offer.expiresAtMs;
  // The key and the name are left out when empty, while "r" and "h" stay in as empty strings.
  if (offer.e2eeKey && !offer.e2eeKey->empty()) payload["k"] = *offer.e2eeKey;
  const QString name = qrHostName(hostName);
  if (!name.isEmpty()) payload["n"] = name.toStdString();
  // The strict handler throws on bytes that are not valid UTF-8, and that ends here as "{}". The
  // indent of -1 keeps the JSON on one line.
  try {
    return QString::fromStdString(
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const nlohmann::json::exception&) {
    return QStringLiteral("{}");
  }
}

QString pairedAtText(int64_t createdAtMs) {
  if (createdAtMs < 1) return QStringLiteral("未知");
  // A fixed locale, so the text does not follow the system's language.
  static const QLocale zh(QLocale::Chinese, QLocale::China);
  const QDateTime when = QDateTime::fromSecsSinceEpoch(createdAtMs / 1000);
  return zh.toString(when, QStringLiteral("M月d日 HH:mm"));
}

int characterCount(const QString& text) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  // Each boundary after the start closes one cluster, so a thumbs-up with a skin tone counts as 1
  // although it takes 4 UTF-16 units.
  int count = 0;
  while (graphemes.toNextBoundary() != -1) ++count;
  return count;
}

QString displayHotkeyLabel(const QString& stored) {
#ifdef Q_OS_MACOS
  return stored;
#else
  if (stored.isEmpty()) return stored;
  bool command = false, option = false, control = false, shift = false;
  QString keys;
  // The modifiers become flags, so their stored order does not matter and the parts come out as
  // Super, Ctrl, Alt, Shift. What remains is joined as the key: "⌥ ⌘ N" gives "Super+Alt+N".
  for (const QChar ch : stored) {
    switch (ch.unicode()) {
      case 0x2318:  // ⌘
        command = true;
        break;
      case 0x2325:  // ⌥
        option = true;
        break;
      case 0x2303:  // ⌃
        control = true;
        break;
      case 0x21E7:  // ⇧
        shift = true;
        break;
      case ' ':
        break;
      default:
        keys += ch;
    }
  }
  QStringList parts;
  if (command) parts << QStringLiteral("Super");
  if (control) parts << QStringLiteral("Ctrl");
  if (option) parts << QStringLiteral("Alt");
  if (shift) parts << QStringLiteral("Shift");
  if (!keys.isEmpty()) parts << keys;
  return parts.join('+');
#endif
}

std::optional<QString> bannerText(const AppModel& model) {
  if (model.actionError()) return model.actionError();
  if (model.hostStartupError()) return model.hostStartupError();
  return model.lastError();
}

QString layoutKey(const AppModel& model) {
  const bool error = model.actionError() || model.lastError();
  const size_t sessions = model.snapshot() ? model.snapshot()->sessions.size() : 0;
  // Absent parts stay as empty strings, so each part keeps its place: two sessions and nothing
  // else give "<page>---devices0-claims0-sessions2".
  return QStringList{
      menuPageName(model.page()),
      error ? QStringLiteral("error") : QString(),
      model.pairingOffer() ? QStringLiteral("offer") : QString(),
      QStringLiteral("devices") + QString::number(model.pairedDevices().size()),
      QStringLiteral("claims") + QString::number(model.pairingClaims().size()),
      QStringLiteral("sessions") + QString::number(sessions),
  }
      .join('-');
}

}  // namespace tiderun::app
