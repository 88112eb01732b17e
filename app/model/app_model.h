// The state behind the menu window, and every user action against the daemon.
//
// One AppModel backs one MenuBarView. The app makes one at start, with a
// HostClient on the default socket path; the preview window and the UI
// snapshot renderer make theirs with a fixture snapshot, which puts the model
// in preview mode: it then never refreshes and refuses the actions that would
// change something real (setting `notice` to a refusal text instead).
//
// The model holds no widgets, so it can be tested without a screen. Views read
// the getters below, listen to changed() and call the operations; they never
// talk to the daemon themselves.
//
// Threads: the model is a QObject of the main thread, and every member is
// read and written there only. Each host call runs on a detached background
// thread of its own with a copy of the client (a call is one connection; the
// client keeps no state), and its result is applied back on the main thread
// through a queued call that is dropped once the model is gone.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "kit/host_client.h"

namespace tiderun::app {

// The pages of the menu window, in this order.
enum class MenuPage { home, settings, shortcuts, rename, stop, pair };

// "home", "settings", "shortcuts", "rename", "stop", "pair".
QString menuPageName(MenuPage page);

class AppModel : public QObject {
  Q_OBJECT
 public:
  // How the model brings the daemon back. The app uses the shared
  // HostSupervisor (supervisorControl()); tests put in their own so that a
  // failed refresh does not launch anything.
  struct HostControl {
    // After a failed refresh: a throttled launch when the daemon is down.
    std::function<void()> ensureRunning;
    // The header's re-check button: probe, launch if needed, then `done`.
    std::function<void(std::function<void()> done)> recheck;
  };
  static HostControl supervisorControl();

  // A model with `previewSnapshot` is in preview mode for its whole life.
  explicit AppModel(kit::HostClient client, std::optional<kit::Snapshot> previewSnapshot = {},
                    QObject* parent = nullptr);

  void setHostControl(HostControl control) { hostControl_ = std::move(control); }
  const HostControl& hostControl() const { return hostControl_; }

  // --- Published state; changed() follows every change. -------------------
  // The last snapshot; none while the daemon is unreachable.
  const std::optional<kit::Snapshot>& snapshot() const { return snapshot_; }
  // An action or a non-silent refresh is running; views disable actions.
  bool busy() const { return busyCount_ > 0; }
  // Last failure of a non-silent refresh or of a pairing-list load.
  const std::optional<QString>& lastError() const { return lastError_; }
  // Last success message, or a preview refusal. The menu does not show it.
  const std::optional<QString>& notice() const { return notice_; }
  // Last failure of an action.
  const std::optional<QString>& actionError() const { return actionError_; }
  // The launcher's last start-up failure.
  const std::optional<QString>& hostStartupError() const { return hostStartupError_; }
  MenuPage page() const { return page_; }
  const QString& renameDraft() const { return renameDraft_; }
  const std::optional<kit::PairingOffer>& pairingOffer() const { return pairingOffer_; }
  const std::vector<kit::PairingClaim>& pairingClaims() const { return pairingClaims_; }
  const std::vector<kit::PairedDevice>& pairedDevices() const { return pairedDevices_; }

  bool isPreview() const { return isPreview_; }
  const kit::HostClient& client() const { return client_; }
  const std::optional<kit::TerminalSession>& renameTarget() const { return renameTarget_; }
  const std::optional<kit::TerminalSession>& stopTarget() const { return stopTarget_; }

  // Derived: the snapshot's sessions that are active or starting, in order.
  std::vector<kit::TerminalSession> activeSessions() const;
  // Derived: the paired devices not revoked.
  std::vector<kit::PairedDevice> activePairedDevices() const;

  // Host calls started here whose results have not been applied yet. Tests
  // wait for it to reach zero.
  int pendingHostCalls() const { return pendingCalls_; }

  // --- Page operations (synchronous). -------------------------------------
  void setPage(MenuPage page);
  void setRenameDraft(const QString& draft);
  void beginRename(const kit::TerminalSession& session);
  void cancelRename();
  // The stop page: the view enters it for a session and leaves it on cancel.
  void beginStop(const kit::TerminalSession& session);
  void cancelStop();
  void closePairing();
  // The banner's close button: clears both error texts, or the notice.
  void clearErrors();
  void clearNotice();

  // --- Asynchronous operations. -------------------------------------------
  // Loads the snapshot and the paired devices. A non-silent refresh sets
  // busy and reports its failure in lastError; a silent one only replaces
  // the snapshot. A failure asks hostControl() to bring the daemon back.
  void refresh(bool silently);
  // While the pair page is shown (or when `loadDevices`): the claims on the
  // shown offer, then, with `loadDevices`, the device list.
  void refreshPairing(bool loadDevices);

  // Actions. Each sets busy while its call runs, clears actionError when it
  // starts and sets it on failure; see the .cpp for texts and follow-ups.
  void createTerminal();
  void reattach(const kit::TerminalSession& session);
  void setAgentHooks(bool enabled);
  void setCodexHooks(bool enabled);
  void revokeControl(const kit::TerminalSession& session);
  void saveRename();
  void confirmStop();
  void createPairingOffer();
  void confirmPairing(const kit::PairingClaim& claim, bool controller);
  void denyPairing(const kit::PairingClaim& claim);
  void revokeDevice(const kit::PairedDevice& device);
  void setDefaultTerminal(const QString& bundleId);

 signals:
  void changed();

 private:
  // Runs `work` with a copy of the client on a background thread and
  // `apply` with its result on the main thread, unless the model is gone.
  template <class Work, class Apply>
  void runHostCall(Work work, Apply apply);

  // The shared shape of every action (preview refusal, busy, actionError,
  // follow-up).
  template <class Call, class Success>
  void runAction(const char* previewText, Call call, Success onSuccess,
                 std::function<void()> followUp);

  void beginBusy();
  void endBusy();
  void failAction(const kit::HostClientError& error);
  void loadPairedDevices();

  const kit::HostClient client_;
  const bool isPreview_;
  HostControl hostControl_;

  std::optional<kit::Snapshot> snapshot_;
  int busyCount_ = 0;
  std::optional<QString> lastError_;
  std::optional<QString> notice_;
  std::optional<QString> actionError_;
  std::optional<QString> hostStartupError_;
  MenuPage page_ = MenuPage::home;
  QString renameDraft_;
  std::optional<kit::PairingOffer> pairingOffer_;
  std::vector<kit::PairingClaim> pairingClaims_;
  std::vector<kit::PairedDevice> pairedDevices_;
  std::optional<kit::TerminalSession> renameTarget_;
  std::optional<kit::TerminalSession> stopTarget_;

  int pendingCalls_ = 0;
  // Refreshes are numbered when they start; an outcome older than the one
  // last applied is dropped, so a slow early answer cannot undo a newer one.
  quint64 refreshesStarted_ = 0;
  quint64 refreshApplied_ = 0;
};

}  // namespace tiderun::app
