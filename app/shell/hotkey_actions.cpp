/*
 * Turns a hotkey number into a host call on a private thread pool and brings the outcome back to
 * the main thread, where it becomes an actionFinished signal and, for some actions, a
 * state-changed post. Rename makes two trips: one fetches the focused session, then the name is
 * asked for on the main thread and a second carries it out. The socket path and the pool are what
 * the actions share.
 */
#include "app/shell/hotkey_actions.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/supervise/host_launcher.h"
#include "kit/host_client.h"

namespace tiderun::app {
namespace {

// Runs `work` on `pool` and `done` with its result on `receiver`'s thread,
// unless the receiver is gone by then.
template <class T>
void offMainThread(QThreadPool& pool, QObject* receiver, std::function<T()> work,
                   std::function<void(T)> done) {
  // The guarded pointer becomes null when the receiver is destroyed, so a late result is dropped.
  // HotkeyActions also drains its pool in its destructor, so a worker never finds it half
  // destroyed between this check and the posting below.
  QPointer<QObject> target(receiver);
  pool.start([target, work = std::move(work), done = std::move(done)] {
    T result = work();
    if (!target) return;
    // A queued call runs `done` from the receiver's event loop, so callbacks may emit signals and
    // open dialogs. Qt discards calls still queued when the receiver is destroyed.
    QMetaObject::invokeMethod(
        target.data(), [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
  });
}

}  // namespace

int CharacterCount(const QString& text) {
  // The finder starts at 0 and returns each later boundary, then -1. "ab" yields 1, 2, -1 and
  // counts 2; empty text yields -1 at once and counts 0.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

std::optional<QString> AcceptedRename(const QString& typed, const QString& currentDisplayName) {
  // Trimming comes before the checks, so padding neither uses up the limit nor makes an unchanged
  // name look new.
  const QString name = typed.trimmed();
  if (name.isEmpty() || CharacterCount(name) > kMaxDisplayNameCharacters ||
      name == currentDisplayName) {
    return std::nullopt;
  }
  return name;
}

RenameDialog::RenameDialog(const QString& displayName, QWidget* parent)
    : QDialog(parent), field_(new QLineEdit(displayName, this)) {
  setWindowTitle("Lumenfold");
  auto* layout = new QVBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  auto* message = new QLabel("重命名终端会话", this);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel("仅修改显示名称，不改变会话标识或终端进程。", this);
  informative->setWordWrap(true);
  field_->setPlaceholderText("终端名称");
  field_->setFixedSize(280, 24);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(icon);
  layout->addWidget(message);
  layout->addWidget(informative);
  layout->addWidget(field_);
  layout->addWidget(buttons);
  field_->selectAll();
  field_->setFocus();
}

HotkeyActions::HotkeyActions(std::string socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {
  // One thread per hotkey, so that even a slow create (a terminal window that
  // takes seconds to attach) never holds up a close pressed meanwhile.
  pool_.setMaxThreadCount(3);
  pool_.setObjectName(QStringLiteral("hotkey actions"));
}

HotkeyActions::~HotkeyActions() {
  // The calls are bounded by the client's time-out; their results are
  // dropped once this object is gone.
  pool_.waitForDone();
}

void HotkeyActions::dispatch(uint32_t /*signature*/, uint32_t number) {
  switch (number) {
    case 1:
      createTerminalFromHotKey();
      break;
    case 2:
      closeFocusedSessionFromHotKey();
      break;
    case 3:
      renameFocusedSessionFromHotKey();
      break;
    default:
      break;
  }
}

void HotkeyActions::createTerminalFromHotKey() {
  kit::HostClient client(socketPath_);
  offMainThread<bool>(
      pool_, this, [client] { return client.createSession().has_value(); },
      [this](bool ok) { emit actionFinished(1, ok); });
}

void HotkeyActions::closeFocusedSessionFromHotKey() {
  kit::HostClient client(socketPath_);
  offMainThread<bool>(
      pool_, this, [client] { return client.stopFocused().has_value(); },
      [this](bool ok) {
        if (ok) HostLauncher::postStateChanged();
        emit actionFinished(2, ok);
      });
}

void HotkeyActions::renameFocusedSessionFromHotKey() {
  kit::HostClient client(socketPath_);
  offMainThread<std::optional<kit::TerminalSession>>(
      pool_, this,
      [client]() -> std::optional<kit::TerminalSession> {
        // The error is dropped here: the callback needs to know only whether there is a session to
        // rename.
        auto session = client.focusedSession();
        if (!session) return std::nullopt;
        return std::move(*session);
      },
      [this](std::optional<kit::TerminalSession> session) {
        if (!session) {
          emit actionFinished(3, false);
          return;
        }
        presentRenameAlert(*session);
      });
}

void HotkeyActions::presentRenameAlert(const kit::TerminalSession& session) {
  // With the default dialog this blocks in a nested event loop until the user answers. A closed
  // dialog and an unacceptable name then take the same path: nothing is sent and the action
  // reports failure.
  const std::optional<QString> typed = askName_(session);
  const std::optional<QString> name =
      typed ? AcceptedRename(*typed, QString::fromStdString(session.displayName)) : std::nullopt;
  if (!name) {
    emit actionFinished(3, false);
    return;
  }
  kit::HostClient client(socketPath_);
  // The values are copied into the task because `session` is a reference that may be gone before
  // the worker runs. The version is the one read before the dialog opened, so a change made while
  // the user was typing is refused as a conflict instead of being overwritten.
  offMainThread<bool>(
      pool_, this,
      [client, id = session.sessionId, newName = name->toStdString(), version = session.version] {
        return client.rename(id, newName, version).has_value();
      },
      [this](bool ok) {
        // The menu refreshes after a failed rename too: the name it shows may
        // be stale (a version conflict says exactly that).
        HostLauncher::postStateChanged();
        emit actionFinished(3, ok);
      });
}

std::optional<QString> HotkeyActions::askWithDialog(const kit::TerminalSession& session) {
  RenameDialog dialog(QString::fromStdString(session.displayName));
  // The hotkey is usually pressed while another application has the focus, so the dialog is raised
  // and activated before exec() starts waiting.
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.field()->text();
}

}  // namespace tiderun::app
