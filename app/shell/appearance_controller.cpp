/*
 * Maps a stored theme value to an appearance and carries it out by replacing the application
 * palette. apply() is the only writer of the two pieces of state kept here: the selected
 * appearance and the palette found at its first call. That palette must be saved before the first
 * replacement, since afterwards the application palette no longer tells what the desktop supplied.
 * The forced palettes are built anew on each call.
 */
#include "app/shell/appearance_controller.h"

#include <QApplication>
#include <QStyle>

#include "kit/theme.h"

namespace tiderun::app {
namespace {

AppearanceController::Appearance currentAppearance = AppearanceController::Appearance::system;

// The desktop's palette as the app found it, kept at the first override so
// that returning to "system" restores it rather than a guess.
std::optional<QPalette>& storedSystemPalette() {
  // Empty until apply() fills it; the reference returned lets apply() write it and systemPalette()
  // read it. Being local to the function, it is created at the first call rather than during
  // program start.
  static std::optional<QPalette> palette;
  return palette;
}

}  // namespace

AppearanceController::Appearance AppearanceController::appearanceFor(
    const std::optional<QString>& raw) {
  if (!raw) return Appearance::system;
  auto preference = kit::AppThemePreference::fromRawValue(raw->toStdString());
  // A string that the preference type does not accept falls back to system in the same way as an
  // absent value.
  if (!preference) return Appearance::system;
  switch (preference->value()) {
    case kit::AppThemePreference::light:
      return Appearance::light;
    case kit::AppThemePreference::dark:
      return Appearance::dark;
    case kit::AppThemePreference::system:
      break;
  }
  return Appearance::system;
}

AppearanceController::Appearance AppearanceController::apply(const std::optional<QString>& raw) {
  const Appearance appearance = appearanceFor(raw);
  // Runs at the first call whatever the choice, system included, and must come before the switch:
  // saved after it, a forced palette would pass for the desktop's. Later calls keep the first
  // value, so going light, dark, system ends on the palette found before light.
  if (!storedSystemPalette()) storedSystemPalette() = QApplication::palette();
  switch (appearance) {
    case Appearance::light:
      QApplication::setPalette(lightPalette());
      break;
    case Appearance::dark:
      QApplication::setPalette(darkPalette());
      break;
    case Appearance::system:
      // The optional surely holds a value here, because the check above filled it.
      QApplication::setPalette(*storedSystemPalette());
      break;
  }
  currentAppearance = appearance;
  return appearance;
}

AppearanceController::Appearance AppearanceController::current() { return currentAppearance; }

QPalette AppearanceController::systemPalette() {
  // Until apply() has run nothing has been replaced by this class, so the application's current
  // palette is the answer.
  if (const auto& found = storedSystemPalette()) return *found;
  return QApplication::palette();
}

// Text fields (Base, white) are lighter than the window behind them (0xec). A setColor() call
// without a group sets the active, inactive and disabled colours together, which is why the
// disabled greys come last.
QPalette AppearanceController::lightPalette() {
  QPalette p;
  const QColor window(0xec, 0xec, 0xec);
  const QColor text(0x1d, 0x1d, 0x1f);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf5));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf6));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::ToolTipBase, Qt::white);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
  p.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x00, 0x7a, 0xff));
  p.setColor(QPalette::Mid, QColor(0xc7, 0xc7, 0xcc));
  // These override only the disabled group of three roles set above; placed before those calls
  // they would be overwritten by the normal text colour.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xae, 0xae, 0xb2));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xae, 0xae, 0xb2));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xae, 0xae, 0xb2));
  return p;
}

// Here the fields (Base, 0x1c) are darker than the window (0x2a), while buttons and tooltips
// (0x3a) are lighter. It sets the same roles as the light palette, so a switch between the two
// leaves no colour of the other behind.
QPalette AppearanceController::darkPalette() {
  QPalette p;
  const QColor window(0x2a, 0x2a, 0x2c);
  const QColor text(0xf2, 0xf2, 0xf7);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1e));
  p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x35));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(0xff, 0x45, 0x3a));
  p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3c));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
  p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x0a, 0x84, 0xff));
  p.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4a));
  // As in the light palette, these must follow the calls that set the same roles for every group.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x63, 0x63, 0x66));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x63, 0x63, 0x66));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x63, 0x63, 0x66));
  return p;
}

}  // namespace tiderun::app
