// The three global hotkeys: new terminal, close the focused session, rename
// the focused session.
//
// They are grabbed on the X display's root window with XGrabKey through a
// connection of their own, so they work whatever window has the focus and
// whichever Qt platform plugin draws the app. Command maps to Super (Mod4),
// Option to Alt (Mod1), Control to Control; each combination is grabbed with
// and without Caps Lock and Num Lock. A combination another client holds
// already makes the X server answer BadAccess; the close and rename hotkeys
// then fall back from Command+Option to Command+Control, and the label the
// menu shows records which combination was registered ("⌥⌘K", "⌃⌘K", or empty
// when neither).
//
// A registration status is 0 on success, the X error code of a refused grab
// (10, BadAccess, when taken), or kNoDisplay without an X display.
//
// Threads: a GlobalHotkeys is a QObject of the main thread; key presses are
// read from its connection when a socket notifier reports them and arrive as
// hotkeyPressed. Grabs stay for the life of the object.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class QSocketNotifier;

namespace tiderun::app {

enum class HotkeyModifiers { commandOption, commandControl };

// The app's own four-character signature, carried by every hotkey
// identifier ('TdRn').
inline constexpr uint32_t kHotkeySignature = 0x5464526e;

// What registering the three hotkeys came to.
struct HotkeyRegistration {
  int createStatus = 0;
  int closeStatus = 0;  // of the last attempt
  QString closeLabel;   // "⌥⌘K", "⌃⌘K" or empty
  int renameStatus = 0;
  QString renameLabel;  // "⌥⌘R", "⌃⌘R" or empty

  // "Lumenfold hotkeys: create=0 close=0 (⌥⌘K) rename=0 (⌥⌘R)".
  QString logLine() const;
};

// Registers hotkeys 1 (N, no fallback), 2 (K) and 3 (R) through `grab`, which
// takes the hotkey number, the key letter and the modifiers and returns a
// status. Pure: the X11 grab and tests' fakes plug in here.
HotkeyRegistration RegisterAppHotkeys(
    const std::function<int(uint32_t number, char key, HotkeyModifiers modifiers)>& grab);

// The user-defaults keys of the two labels, and the labels the menu assumes
// before the first registration.
inline constexpr char kCloseSessionHotkeyLabelKey[] = "closeSessionHotkeyLabel";
inline constexpr char kRenameSessionHotkeyLabelKey[] = "renameSessionHotkeyLabel";
inline constexpr char kDefaultCloseSessionHotkeyLabel[] = "⌥⌘K";
inline constexpr char kDefaultRenameSessionHotkeyLabel[] = "⌥⌘R";

class GlobalHotkeys : public QObject {
  Q_OBJECT
 public:
  static constexpr int kNoDisplay = -1;

  // Connects to `display` (DISPLAY when empty). Without a display every
  // registration answers kNoDisplay.
  explicit GlobalHotkeys(const QString& display = {}, QObject* parent = nullptr);
  ~GlobalHotkeys() override;
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Grabs `key` (a letter) with `modifiers` for hotkey `number`. On any
  // refusal the variants already grabbed are released again, so a failed
  // combination holds nothing.
  int registerHotkey(uint32_t number, char key, HotkeyModifiers modifiers);

 signals:
  // A registered combination was pressed.
  void hotkeyPressed(uint32_t signature, uint32_t number);

 private:
  void readEvents();

  struct Grab {
    uint32_t number;
    int keycode;
    unsigned int modifiers;
  };
  void* display_ = nullptr;  // Display*, kept opaque so Xlib's macros stay out of Qt code
  unsigned long root_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<Grab> grabs_;
};

}  // namespace tiderun::app
