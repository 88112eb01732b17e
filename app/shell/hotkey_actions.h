// What the three global hotkeys do, and the rename dialog.
//
//  1 new terminal: "session.create"; the result and any failure are ignored.
//  2 close the focused session: "session.stopFocused" (the daemon stops the
//    managed session shown in the front terminal window and refuses when that
//    window shows none); a result posts tiderunHostStateChanged, a failure
//    does nothing.
//  3 rename the focused session: "session.focused", then the rename dialog for
//    that session; an accepted new name goes out as "session.rename" with the
//    session's version as the expected one, and tiderunHostStateChanged
//    follows whether it worked or not. A failure before the dialog shows
//    nothing.
// Each action makes its own HostClient; its calls run on the actions' own
// worker threads (never Qt's global pool, where the notice watcher and the
// diagnostic report may be busy for many seconds), and whatever touches the
// interface afterwards comes back to the main thread. Dispatch goes by the
// hotkey number alone.
//
// Main thread only (a QObject; the dialog is modal).
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/records.h"

class QLineEdit;

namespace tiderun::app {

// The longest display name the rename dialog sends, in characters.
inline constexpr int kMaxDisplayNameCharacters = 48;

// The number of user-perceived characters (grapheme clusters) of `text`.
int CharacterCount(const QString& text);

// The name to send for what the user typed, or nothing: the text is trimmed
// of white space and line ends, and an empty result, one longer than 48
// characters or the unchanged name sends nothing.
std::optional<QString> AcceptedRename(const QString& typed, const QString& currentDisplayName);

// The alert "重命名终端会话": the note that only the display name changes, and
// a 280 by 24 field holding the current name with the placeholder "终端名称".
// Its one button accepts; closing it rejects.
class RenameDialog : public QDialog {
  Q_OBJECT
 public:
  explicit RenameDialog(const QString& displayName, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }

 private:
  QLineEdit* field_;
};

class HotkeyActions : public QObject {
  Q_OBJECT
 public:
  // Asks the user for a new name; the typed text when the dialog was
  // accepted, nothing when it was closed.
  using AskName = std::function<std::optional<QString>(const kit::TerminalSession&)>;

  // Calls go to the daemon on `socketPath`.
  explicit HotkeyActions(std::string socketPath, QObject* parent = nullptr);
  // Waits for the host calls still running.
  ~HotkeyActions() override;

  // The hotkey handler: 1, 2 and 3 run their action, anything else is
  // ignored. The signature is not checked.
  void dispatch(uint32_t signature, uint32_t number);

  void createTerminalFromHotKey();
  void closeFocusedSessionFromHotKey();
  void renameFocusedSessionFromHotKey();
  // Shows the dialog for `session` and sends an accepted name.
  void presentRenameAlert(const kit::TerminalSession& session);

  // Replaces the dialog (tests).
  void setAskName(AskName askName) { askName_ = std::move(askName); }
  // The modal RenameDialog.
  static std::optional<QString> askWithDialog(const kit::TerminalSession& session);

 signals:
  // An action's host call ended (for tests and logging); `number` is the
  // hotkey's, `ok` whether the call succeeded.
  void actionFinished(uint32_t number, bool ok);

 private:
  const std::string socketPath_;
  QThreadPool pool_;
  AskName askName_ = &HotkeyActions::askWithDialog;
};

}  // namespace tiderun::app
