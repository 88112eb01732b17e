// The app-wide light or dark appearance chosen on the settings page.
//
// The choice is stored as the raw value of kit::AppThemePreference under
// "macTheme"; the delegate applies it at launch before any window exists, and
// the settings page applies a new choice at once. "light" and "dark" force
// that appearance on every window of the app; anything else, an absent value
// included, clears the override so the desktop's own palette applies again.
//
// The appearance is carried by the application palette (Qt 6.4 has no
// colour-scheme override of its own). Main thread only; needs a QApplication.
#pragma once

#include <QPalette>
#include <QString>
#include <optional>

namespace tiderun::app {

class AppearanceController {
 public:
  enum class Appearance { system, light, dark };

  // The appearance a stored raw value selects: exactly "light" or "dark",
  // else system.
  static Appearance appearanceFor(const std::optional<QString>& raw);

  // Applies the appearance `raw` selects and returns it.
  static Appearance apply(const std::optional<QString>& raw);
  // What the last apply() selected; system before the first.
  static Appearance current();

  // The desktop's own palette: as found before the first forced appearance,
  // else the application's current one.
  static QPalette systemPalette();

  // The palettes the two forced appearances use.
  static QPalette lightPalette();
  static QPalette darkPalette();
};

}  // namespace tiderun::app
