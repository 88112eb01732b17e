/*
 * Holds the menu's state on the main thread and turns user actions into host calls. An action
 * passes through runAction(), which handles preview refusal and the busy count, then
 * runHostCall(), which does the blocking work on its own thread and queues the result back. The
 * result handler updates the state, and for many actions a silent refresh() or refreshPairing()
 * then fetches what the host now holds. Views learn of all this through changed(), so code that
 * alters published state has to end in an emit, directly or through endBusy() or failAction().
 */
#include "app/model/app_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <thread>

#include "app/supervise/host_launcher.h"
#include "app/supervise/host_supervisor.h"

namespace tiderun::app {

using kit::HostClient;
using kit::HostClientError;
using kit::HostResult;

QString menuPageName(MenuPage page) {
  switch (page) {
    case MenuPage::home:
      return "home";
    case MenuPage::settings:
      return "settings";
    case MenuPage::shortcuts:
      return "shortcuts";
    case MenuPage::rename:
      return "rename";
    case MenuPage::stop:
      return "stop";
    case MenuPage::pair:
      return "pair";
  }
  // Reached only by a value outside the enumeration. With no default label in the switch, a
  // compiler can warn when a new page lacks a case.
  return "home";
}

namespace {

QString text(const HostClientError& error) { return QString::fromStdString(error.description()); }
QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

AppModel::HostControl AppModel::supervisorControl() {
  return {
      .ensureRunning = [] { HostSupervisor::shared().ensureRunning(/*force=*/false); },
      .recheck =
          [](std::function<void()> done) { HostSupervisor::shared().recheck(std::move(done)); },
  };
}

AppModel::AppModel(HostClient client, std::optional<kit::Snapshot> previewSnapshot, QObject* parent)
    : QObject(parent),
      client_(std::move(client)),
      isPreview_(previewSnapshot.has_value()),
      hostControl_(supervisorControl()),
      snapshot_(std::move(previewSnapshot)) {
  // Passing this as the context object ends the connection with the model. The message stays until
  // a refresh succeeds and clears it.
  connect(HostNotifications::instance(), &HostNotifications::tiderunHostStartupFailed, this,
          [this](const QString& message) {
            hostStartupError_ = message;
            emit changed();
          });
}

// Returns copies, so the result stays valid when a refresh replaces the snapshot. Without a
// snapshot the list is empty.
std::vector<kit::TerminalSession> AppModel::activeSessions() const {
  std::vector<kit::TerminalSession> out;
  if (!snapshot_) return out;
  for (const auto& s : snapshot_->sessions) {
    if (s.isActive()) out.push_back(s);
  }
  return out;
}

std::vector<kit::PairedDevice> AppModel::activePairedDevices() const {
  std::vector<kit::PairedDevice> out;
  for (const auto& d : pairedDevices_) {
    if (d.isActive()) out.push_back(d);
  }
  return out;
}

// --- Page operations --------------------------------------------------------

void AppModel::setPage(MenuPage page) {
  if (page_ == page) return;
  page_ = page;
  emit changed();
}

void AppModel::setRenameDraft(const QString& draft) {
  // An unchanged draft emits nothing, so a text field that writes its content back while handling
  // changed() does not start a loop.
  if (renameDraft_ == draft) return;
  renameDraft_ = draft;
  emit changed();
}

// Keeps a copy of the session, including the version seen when the page opened. saveRename() sends
// that version even if a refresh has since loaded a newer one, which is how a rename made
// elsewhere in the meantime shows up as a conflict.
void AppModel::beginRename(const kit::TerminalSession& session) {
  renameTarget_ = session;
  renameDraft_ = text(session.displayName);
  page_ = MenuPage::rename;
  emit changed();
}

void AppModel::cancelRename() {
  renameTarget_.reset();
  renameDraft_.clear();
  page_ = MenuPage::home;
  emit changed();
}

void AppModel::beginStop(const kit::TerminalSession& session) {
  stopTarget_ = session;
  page_ = MenuPage::stop;
  emit changed();
}

void AppModel::cancelStop() {
  stopTarget_.reset();
  page_ = MenuPage::home;
  emit changed();
}

// Forgets the offer locally and makes no host call. A claims poll still under way finds no
// matching offer and leaves the list empty.
void AppModel::closePairing() {
  pairingOffer_.reset();
  pairingClaims_.clear();
  page_ = MenuPage::home;
  emit changed();
}

void AppModel::clearErrors() {
  lastError_.reset();
  actionError_.reset();
  emit changed();
}

void AppModel::clearNotice() {
  notice_.reset();
  emit changed();
}

// --- Background calls -------------------------------------------------------

template <class Work, class Apply>
void AppModel::runHostCall(Work work, Apply apply) {
  // Counted on the main thread before the thread starts and taken back in the queued call, so a
  // plain int is enough.
  ++pendingCalls_;
  QPointer<AppModel> self(this);
  // A detached thread per call: a call can block for up to its time-out (25 s
  // for a create), and several may overlap (a poll, a refresh and an action).
  // The result is posted to the application object, which outlives every
  // model, and applied only while the model still exists. The thread is left
  // unowned on purpose: a call cannot be cut short, so joining it would hold
  // the model's destruction, or the app's exit, for up to that time-out.
  std::thread([self, client = client_, work = std::move(work), apply = std::move(apply)]() mutable {
    // Runs off the main thread, so work must not touch the model. Callers capture ids and values
    // by copy and use only the client passed in.
    auto result = work(client);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, apply = std::move(apply), result = std::move(result)]() mutable {
          // The check and the use both happen on the main thread, where the model lives, so it
          // cannot be destroyed between them.
          if (!self) return;
          --self->pendingCalls_;
          apply(result);
        },
        Qt::QueuedConnection);
  }).detach();
}

void AppModel::beginBusy() {
  ++busyCount_;
  emit changed();
}

void AppModel::endBusy() {
  // A count and not a flag, because calls overlap: with an action and a loud refresh running it is
  // 2, and the first to finish leaves 1, still busy.
  busyCount_ = std::max(0, busyCount_ - 1);
  emit changed();
}

void AppModel::failAction(const HostClientError& error) {
  actionError_ = text(error);
  emit changed();
}

// --- Refresh ----------------------------------------------------------------

void AppModel::refresh(bool silently) {
  if (isPreview_) return;
  if (!silently) beginBusy();
  // Numbers start at 1 while refreshApplied_ starts at 0, so the first outcome to arrive is never
  // stale.
  const quint64 number = ++refreshesStarted_;
  struct Outcome {
    HostResult<kit::Snapshot> snapshot;
    // Only a successful device list; a failed one keeps the old list.
    std::optional<std::vector<kit::PairedDevice>> devices;
  };
  runHostCall(
      [](const HostClient& client) {
        // Both requests run one after the other on the same thread. If the snapshot fails, the
        // device list is not requested, and a failed device list does not turn the refresh into a
        // failure.
        Outcome out{client.snapshot(), std::nullopt};
        if (out.snapshot) {
          if (auto devices = client.pairedDevices()) out.devices = std::move(*devices);
        }
        return out;
      },
      [this, silently, number](Outcome& out) {
        // If refresh 2 is applied before refresh 1 returns, refreshApplied_ is 2 and outcome 1
        // counts as stale since 1 < 2. It then changes neither snapshot nor errors, but must still
        // reach the end of this handler to release its busy count.
        const bool stale = number < refreshApplied_;
        if (!stale) refreshApplied_ = number;
        if (!out.snapshot) {
          if (!stale) {
            snapshot_.reset();
            if (!silently) lastError_ = text(out.snapshot.error());
          }
          // Asked for on silent and stale failures too; the call passes force as false, leaving it
          // to the supervisor whether to launch.
          if (hostControl_.ensureRunning) hostControl_.ensureRunning();
        } else if (!stale) {
          snapshot_ = std::move(*out.snapshot);
          if (out.devices) pairedDevices_ = std::move(*out.devices);
          lastError_.reset();
          hostStartupError_.reset();
        }
        // endBusy() emits changed() itself, so only the silent path needs its own emit. Skipping
        // endBusy() on some path would leave the views disabled.
        if (!silently) {
          endBusy();
        } else {
          emit changed();
        }
      });
}

void AppModel::refreshPairing(bool loadDevices) {
  if (isPreview_) return;
  // A plain poll is pointless off the pair page, but a caller asking for devices gets through from
  // any page.
  if (page_ != MenuPage::pair && !loadDevices) return;
  if (!pairingOffer_) {
    if (loadDevices) loadPairedDevices();
    return;
  }
  const std::string offerId = pairingOffer_->offerId;
  runHostCall([offerId](const HostClient& client) { return client.pairingClaims(offerId); },
              [this, offerId, loadDevices](HostResult<std::vector<kit::PairingClaim>>& claims) {
                if (!claims) {
                  // A failed background poll stays quiet and keeps the claims already shown. Only
                  // a call that also wanted devices reports the error, and it stops here without
                  // loading them.
                  if (loadDevices) {
                    lastError_ = text(claims.error());
                    emit changed();
                  }
                  return;
                }
                // A poll that was already under way when the offer was closed
                // or replaced must not bring back claims of the old offer.
                if (pairingOffer_ && pairingOffer_->offerId == offerId) {
                  pairingClaims_ = std::move(*claims);
                  emit changed();
                }
                if (loadDevices) loadPairedDevices();
              });
}

// A failure keeps the previous list and is reported in lastError, unlike in refresh(), where a
// failed device list goes unreported.
void AppModel::loadPairedDevices() {
  runHostCall([](const HostClient& client) { return client.pairedDevices(); },
              [this](HostResult<std::vector<kit::PairedDevice>>& devices) {
                if (devices) {
                  pairedDevices_ = std::move(*devices);
                } else {
                  lastError_ = text(devices.error());
                }
                emit changed();
              });
}

// --- Actions ----------------------------------------------------------------

template <class Call, class Success>
void AppModel::runAction(const char* previewText, Call call, Success onSuccess,
                         std::function<void()> followUp) {
  // A null previewText means no refusal at this point; saveRename() and confirmStop() pass null
  // because they have already refused by then.
  if (isPreview_ && previewText) {
    notice_ = QString::fromUtf8(previewText);
    emit changed();
    return;
  }
  // Cleared before beginBusy() so that its changed() publishes the cleared error and the busy
  // state together.
  actionError_.reset();
  beginBusy();
  runHostCall(std::move(call), [this, onSuccess = std::move(onSuccess),
                                followUp = std::move(followUp)](auto& result) mutable {
    // onSuccess sees failures too: rename treats a version conflict on its own.
    onSuccess(result);
    // Emits changed() after onSuccess has run, which is why the success handlers set notice_ or
    // page_ without emitting. The follow-up comes last, so it sees the state the handler left.
    endBusy();
    if (followUp) followUp();
  });
}

namespace {
// The usual success handler: on failure set actionError, else run `effects`.
template <class Effects>
auto onSuccessOr(AppModel* model, void (AppModel::*fail)(const HostClientError&), Effects effects) {
  // The generic parameter lets one handler shape serve every HostResult type. failAction is
  // private, so its address is taken in the member functions and passed in, as this free function
  // could not name it.
  return [model, fail, effects = std::move(effects)](auto& result) mutable {
    if (!result) {
      (model->*fail)(result.error());
      return;
    }
    effects(result);
  };
}
}  // namespace

void AppModel::createTerminal() {
  runAction(
      "UI 预览不会创建真实终端", [](const HostClient& c) { return c.createSession(); },
      onSuccessOr(this, &AppModel::failAction,
                  [this](HostResult<kit::CreateSessionResult>& r) {
                    // A warning still means the session exists, so it becomes a notice and not an
                    // action error. An empty warning counts as none.
                    if (r->warning && !r->warning->empty()) {
                      notice_ =
                          QStringLiteral("会话已创建，但外部终端未打开：") + text(*r->warning);
                    } else {
                      notice_ = text(r->session.displayName) + QStringLiteral(" 已创建");
                    }
                  }),
      [this] { refresh(true); });
}

void AppModel::reattach(const kit::TerminalSession& session) {
  runAction(
      "UI 预览不会打开真实终端",
      [id = session.sessionId](const HostClient& c) { return c.reattach(id); },
      onSuccessOr(this, &AppModel::failAction,
                  [this](HostResult<kit::AttachResult>& r) {
                    notice_ = QStringLiteral("已重新打开 ") + text(r->session.displayName);
                  }),
      [this] { refresh(true); });
}

void AppModel::setAgentHooks(bool enabled) {
  runAction(
      "UI 预览不会修改 Claude 设置",
      [enabled](const HostClient& c) {
        // Both calls must yield the same result type for the conditional to compile. The bool
        // inside is not read; success alone decides the notice.
        return enabled ? c.enableAgentHooks() : c.disableAgentHooks();
      },
      onSuccessOr(this, &AppModel::failAction,
                  [this, enabled](HostResult<bool>&) {
                    notice_ = enabled ? QStringLiteral("已启用 Claude 状态识别")
                                      : QStringLiteral("已关闭 Claude 状态识别");
                  }),
      [this] { refresh(true); });
}

void AppModel::setCodexHooks(bool enabled) {
  runAction(
      "UI 预览不会修改 Codex 设置",
      [enabled](const HostClient& c) {
        return enabled ? c.enableCodexHooks() : c.disableCodexHooks();
      },
      onSuccessOr(this, &AppModel::failAction,
                  [this, enabled](HostResult<bool>&) {
                    notice_ = enabled ? QStringLiteral("已启用 Codex 状态识别")
                                      : QStringLiteral("已关闭 Codex 状态识别");
                  }),
      [this] { refresh(true); });
}

// Id and name are copied up front: the session may be an element of a snapshot that a refresh
// replaces before the answer arrives.
void AppModel::revokeControl(const kit::TerminalSession& session) {
  runAction(
      "UI 预览不会收回远程控制权",
      [id = session.sessionId](const HostClient& c) { return c.revokeControl(id); },
      onSuccessOr(this, &AppModel::failAction,
                  [this, name = text(session.displayName)](HostResult<kit::RevokeControlResult>&) {
                    notice_ = QStringLiteral("已收回 ") + name + QStringLiteral(" 的远程控制权");
                  }),
      [this] { refresh(true); });
}

void AppModel::saveRename() {
  // Tested before the target, so preview shows its refusal even when no rename was begun.
  if (isPreview_) {
    notice_ = QStringLiteral("UI 预览不会写入本机服务数据");
    emit changed();
    return;
  }
  if (!renameTarget_) return;
  runAction(
      nullptr,
      [id = renameTarget_->sessionId, name = renameDraft_.toStdString(),
       version = renameTarget_->version](const HostClient& c) {
        return c.rename(id, name, version);
      },
      [this](HostResult<kit::RenameResult>& r) {
        if (!r) {
          // Another client renamed the session first: show its current name
          // and keep the page, so that saving again goes against the current
          // version.
          const kit::HostAPIError* api = r.error().apiError();
          // Say the target holds version 3 and the error carries the session at version 4: the
          // target becomes version 4 and the draft its current name, replacing what the user
          // typed. The next save sends 4. failAction() below publishes both along with the error
          // text.
          if (api && api->code == "version_conflict" && api->data) {
            renameTarget_ = api->data->session;
            renameDraft_ = text(api->data->session.displayName);
          }
          failAction(r.error());
          return;
        }
        notice_ = QStringLiteral("已重命名为 ") + text(r->session.displayName);
        page_ = MenuPage::home;
      },
      [this] { refresh(true); });
}

void AppModel::confirmStop() {
  if (isPreview_) {
    notice_ = QStringLiteral("UI 预览不会结束真实会话");
    emit changed();
    return;
  }
  if (!stopTarget_) return;
  runAction(
      nullptr, [id = stopTarget_->sessionId](const HostClient& c) { return c.stop(id); },
      onSuccessOr(this, &AppModel::failAction,
                  [this](HostResult<kit::StopResult>& r) {
                    notice_ = text(r->session.displayName) + QStringLiteral(" 已结束");
                    // Reset only on success; after a failure the target and the stop page remain,
                    // so the user can confirm again.
                    stopTarget_.reset();
                    page_ = MenuPage::home;
                  }),
      [this] { refresh(true); });
}

void AppModel::createPairingOffer() {
  runAction(
      "UI 预览不会生成真实配对码", [](const HostClient& c) { return c.createPairingOffer(); },
      onSuccessOr(this, &AppModel::failAction,
                  [this](HostResult<kit::PairingOffer>& r) {
                    // Claims belong to one offer, so the old ones go when the offer is replaced.
                    // An answer still on its way for the previous offer fails the id comparison in
                    // refreshPairing().
                    pairingOffer_ = std::move(*r);
                    pairingClaims_.clear();
                    notice_ = QStringLiteral("配对码已生成");
                  }),
      nullptr);
}

void AppModel::confirmPairing(const kit::PairingClaim& claim, bool controller) {
  if (!pairingOffer_) return;
  // Viewing is always granted; with controller set the list becomes viewer, controller.
  std::vector<std::string> permissions = {"viewer"};
  if (controller) permissions.push_back("controller");
  runAction(
      nullptr,
      [offerId = pairingOffer_->offerId, claimId = claim.claimId, permissions](
          const HostClient& c) { return c.confirmPairing(offerId, claimId, true, permissions); },
      onSuccessOr(this, &AppModel::failAction,
                  [this, claim](HostResult<void>&) {
                    // Compares against a captured copy, since the caller's reference may point
                    // into this very list, which a poll can replace during the call.
                    std::erase_if(pairingClaims_, [&](const kit::PairingClaim& c) {
                      return c.claimId == claim.claimId;
                    });
                    // With the offer gone, the follow-up refreshPairing(true) skips the claims and
                    // goes straight to the device list, where the new device can appear.
                    pairingOffer_.reset();
                    notice_ = QStringLiteral("已允许 ") + text(claim.deviceName) +
                              QStringLiteral(" 配对");
                  }),
      [this] { refreshPairing(true); });
}

// Sends the same call as an approval, with false and no permissions. The offer stays open, so
// polling continues and other claims can still be answered.
void AppModel::denyPairing(const kit::PairingClaim& claim) {
  if (!pairingOffer_) return;
  runAction(
      nullptr,
      [offerId = pairingOffer_->offerId, claimId = claim.claimId](const HostClient& c) {
        return c.confirmPairing(offerId, claimId, false, {});
      },
      onSuccessOr(this, &AppModel::failAction,
                  [this, claim](HostResult<void>&) {
                    std::erase_if(pairingClaims_, [&](const kit::PairingClaim& c) {
                      return c.claimId == claim.claimId;
                    });
                    notice_ = QStringLiteral("已拒绝 ") + text(claim.deviceName);
                  }),
      nullptr);
}

// The follow-up reloads the device list; if an offer is open, its claims are fetched first.
void AppModel::revokeDevice(const kit::PairedDevice& device) {
  runAction(
      nullptr, [id = device.deviceId](const HostClient& c) { return c.revokeDevice(id); },
      onSuccessOr(this, &AppModel::failAction,
                  [this, name = text(device.name)](HostResult<void>&) {
                    notice_ = QStringLiteral("已撤销 ") + name;
                  }),
      [this] { refreshPairing(true); });
}

// The id is sent as UTF-8, and the silent refresh afterwards loads the host's own view of the
// setting.
void AppModel::setDefaultTerminal(const QString& bundleId) {
  runAction(
      "UI 预览不会修改默认终端",
      [id = bundleId.toStdString()](const HostClient& c) { return c.setDefaultTerminal(id); },
      onSuccessOr(this, &AppModel::failAction,
                  [this](HostResult<kit::DefaultTerminalResult>&) {
                    notice_ = QStringLiteral("默认终端已更新");
                  }),
      [this] { refresh(true); });
}

}  // namespace tiderun::app
