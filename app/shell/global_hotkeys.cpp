#include "app/shell/global_hotkeys.h"

#include <QSocketNotifier>

// Xlib last: its macros (Bool, Status, None, KeyPress…) collide with Qt names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tiderun::app {
namespace {

// The error code of the last refused request on the connection being
// checked. Xlib's error handler is process-wide; it is installed only around
// our own grabs (Qt's xcb platform does not use Xlib's handler).
int lastXError = 0;

int recordXError(Display*, XErrorEvent* event) {
  lastXError = event->error_code;
  return 0;
}

unsigned int maskFor(HotkeyModifiers modifiers) {
  switch (modifiers) {
    case HotkeyModifiers::commandOption:
      return Mod4Mask | Mod1Mask;
    case HotkeyModifiers::commandControl:
      return Mod4Mask | ControlMask;
  }
  return 0;
}

QString labelFor(HotkeyModifiers modifiers, char key) {
  const QString letter = QString(QChar(key)).toUpper();
  return (modifiers == HotkeyModifiers::commandOption ? "⌥⌘" : "⌃⌘") + letter;
}

// One hotkey with its fallback: the label of the combination that was
// registered, or empty, and the status of the last attempt.
std::pair<int, QString> registerWithFallback(
    const std::function<int(uint32_t, char, HotkeyModifiers)>& grab, uint32_t number, char key) {
  int status = grab(number, key, HotkeyModifiers::commandOption);
  if (status == 0) return {0, labelFor(HotkeyModifiers::commandOption, key)};
  status = grab(number, key, HotkeyModifiers::commandControl);
  if (status == 0) return {0, labelFor(HotkeyModifiers::commandControl, key)};
  return {status, QString()};
}

}  // namespace

QString HotkeyRegistration::logLine() const {
  return QString("Lumenfold hotkeys: create=%1 close=%2 (%3) rename=%4 (%5)")
      .arg(createStatus)
      .arg(closeStatus)
      .arg(closeLabel)
      .arg(renameStatus)
      .arg(renameLabel);
}

HotkeyRegistration RegisterAppHotkeys(
    const std::function<int(uint32_t number, char key, HotkeyModifiers modifiers)>& grab) {
  HotkeyRegistration result;
  result.createStatus = grab(1, 'n', HotkeyModifiers::commandOption);
  std::tie(result.closeStatus, result.closeLabel) = registerWithFallback(grab, 2, 'k');
  std::tie(result.renameStatus, result.renameLabel) = registerWithFallback(grab, 3, 'r');
  return result;
}

GlobalHotkeys::GlobalHotkeys(const QString& display, QObject* parent) : QObject(parent) {
  const QByteArray name = display.toLocal8Bit();
  Display* dpy = XOpenDisplay(display.isEmpty() ? nullptr : name.constData());
  if (!dpy) return;
  display_ = dpy;
  root_ = DefaultRootWindow(dpy);
  notifier_ = new QSocketNotifier(ConnectionNumber(dpy), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &GlobalHotkeys::readEvents);
}

GlobalHotkeys::~GlobalHotkeys() {
  if (!display_) return;
  auto* dpy = static_cast<Display*>(display_);
  for (const Grab& grab : grabs_) {
    XUngrabKey(dpy, grab.keycode, grab.modifiers, root_);
  }
  XCloseDisplay(dpy);
}

int GlobalHotkeys::registerHotkey(uint32_t number, char key, HotkeyModifiers modifiers) {
  if (!display_) return kNoDisplay;
  auto* dpy = static_cast<Display*>(display_);
  const KeySym symbol = XStringToKeysym(QByteArray(1, key).constData());
  const int keycode = XKeysymToKeycode(dpy, symbol);
  if (keycode == 0) return BadValue;
  // The same combination with Caps Lock and Num Lock (Mod2) on, so the hotkey
  // works whatever the lock keys say.
  const unsigned int base = maskFor(modifiers);
  const unsigned int variants[] = {base, base | LockMask, base | Mod2Mask,
                                   base | LockMask | Mod2Mask};

  XSync(dpy, False);
  lastXError = 0;
  XErrorHandler previous = XSetErrorHandler(recordXError);
  for (unsigned int mask : variants) {
    XGrabKey(dpy, keycode, mask, root_, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(dpy, False);
  const int status = lastXError;
  if (status != 0) {
    // Release what was granted so a refused combination holds no variant.
    for (unsigned int mask : variants) XUngrabKey(dpy, keycode, mask, root_);
    XSync(dpy, False);
  }
  XSetErrorHandler(previous);
  if (status == 0) {
    for (unsigned int mask : variants) grabs_.push_back({number, keycode, mask});
  }
  return status;
}

void GlobalHotkeys::readEvents() {
  auto* dpy = static_cast<Display*>(display_);
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type != KeyPress) continue;
    const auto keycode = static_cast<int>(event.xkey.keycode);
    // Pointer-button bits may ride along; only the keyboard modifiers matter.
    const unsigned int state = event.xkey.state & (ShiftMask | LockMask | ControlMask | Mod1Mask |
                                                   Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    for (const Grab& grab : grabs_) {
      if (grab.keycode == keycode && grab.modifiers == state) {
        emit hotkeyPressed(kHotkeySignature, grab.number);
        break;
      }
    }
  }
}

}  // namespace tiderun::app
